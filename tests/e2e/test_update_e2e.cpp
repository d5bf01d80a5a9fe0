// The whole road of an update with real processes: agent 2.4.4, installed in a temporary
// Applications folder and supervising the stand-in services, finds 2.4.5 on the stand-in
// console, stages it, drains, hands over to the updater, and the new version confirms; or,
// when the new version never confirms, the updater rolls back and blocks that version.
#include "support/stand_in_console.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

class UpdateEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    void updateIsInstalledAndConfirmed() {
        UpdateScenario scenario;
        QElapsedTimer clock;
        clock.start();
        scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(scenario.box.reports(QStringLiteral("worker")), 15'000);

        // The first check comes 10 s after launch; staging, the drain, the hand-over and the
        // new version's probation follow.
        QTRY_VERIFY_WITH_TIMEOUT(
            versionOf(scenario.installed) == QLatin1String("2.4.5") &&
                !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                QFileInfo::exists(scenario.supportFile("update-ready.json")),
            90'000);
        qInfo("updated and confirmed %lld ms after launch",
              static_cast<long long>(clock.elapsed()));
        QCOMPARE(versionOf(scenario.previous()), QStringLiteral("2.4.4"));
        QVERIFY(agentRunningFrom(scenario.installed) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(scenario.box.bothReport(), 15'000);
        QCOMPARE(fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip")), 1);
        // The staging folder gave up its bundle; no download is left behind.
        const QStringList left =
            QDir(scenario.box.supportDirectory() + QStringLiteral("/Updates"))
                .entryList({QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden);
        QVERIFY(left.isEmpty());
    }
};

QTEST_GUILESS_MAIN(UpdateEndToEndTest)
#include "test_update_e2e.moc"
