// The whole road of an update with real processes: agent 2.4.4, installed in a temporary
// Applications folder and supervising the stand-in services, finds 2.4.5 on the stand-in
// console, stages it, drains, hands over to the updater, and the new version confirms; or,
// when the new version never confirms, the updater rolls back and blocks that version. A
// phased release waits for this machine's turn on the timed checks, but not on the menu's.
#include "core/paths.h"
#include "core/status_menu.h"
#include "platform/bundle.h"
#include "support/agent_harness.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString latestText = QStringLiteral("自动更新已开启 · 当前为最新版");
const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");
const QString manifestPath = QStringLiteral("/updates/mac/latest.json");

// The release tool's options for a phase of days days that began daysAgo days ago (a negative
// number: it begins in the future).
QStringList phase(int days, int daysAgo) {
    return {QStringLiteral("--phased-days"), QString::number(days),
            QStringLiteral("--phased-since"),
            QDateTime::currentDateTimeUtc().addDays(-daysAgo).toString(Qt::ISODate)};
}

} // namespace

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

    void updateIsInstalledAndConfirmed_data() {
        QTest::addColumn<QStringList>("options"); // of the release tool
        QTest::newRow("not phased") << QStringList();
        // Every draw's turn lies within the seven days.
        QTest::newRow("phased in over seven days from eight days ago") << phase(7, 8);
    }
    void updateIsInstalledAndConfirmed() {
        QFETCH(QStringList, options);
        if (!options.isEmpty())
            QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, options));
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

    // A release phased in from tomorrow: the timed checks of the real agent fetch the manifest
    // and nothing else, and keep the running version.
    void phasedReleaseWaitsForThisMachinesTurn() {
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, phase(7, -1)));
        UpdateScenario scenario;
        QProcess& agent = scenario.startInstalled();
        const QString log = scenario.supportFile("Tallowbay.log");
        // The first timed check comes 10 s after launch.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("update \"2.4.5\" is phased in"), 90'000);
        AgentProcessSandbox::stop(agent);
        QCOMPARE(agent.exitCode(), 0);

        QVERIFY(fetches(*console, manifestPath) >= 1);
        QCOMPARE(fetches(*console, archivePath), 0);
        QVERIFY(!readFile(log).contains("found; downloading"));
        QCOMPARE(versionOf(scenario.installed), QStringLiteral("2.4.4"));
        const QString draw = scenario.supportFile("rollout.json");
        QCOMPARE(permissionBits(draw), 0600);
        const double u = readObject(draw).value(QLatin1String("draw")).toDouble(-1);
        QVERIFY(u >= 0 && u < 1);
    }

    // The same release in an agent with the real update channel: its timed check shows the
    // running version as the latest and downloads nothing; the check from the menu, which the
    // user asked for, stages the release at once.
    void menuCheckIgnoresThePhase() {
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, phase(7, -1)));
        AgentHarness h;
        h.clock.set(static_cast<double>(QDateTime::currentSecsSinceEpoch()));
        h.agent->downloads().setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        makeDirectories(sessionDirectory());
        createStatusItem(*h.agent);
        buildStatusMenu(*h.agent, false);

        h.agent->checkOnSchedule();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 60'000);
        QCOMPARE(h.agent->updateLine->text(), latestText);
        QCOMPARE(fetches(*console, manifestPath), 1);
        QCOMPARE(fetches(*console, archivePath), 0);
        QVERIFY(!h.agent->staged);

        h.find("checkNowAction")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 120'000);
        QCOMPARE(h.agent->updateLine->text(), QStringLiteral("2.4.5 已就绪，等待空闲更新"));
        QVERIFY(h.agent->staged);
        QCOMPARE(versionOf(*h.agent->staged), QStringLiteral("2.4.5"));
        QCOMPARE(fetches(*console, manifestPath), 2);
        QCOMPARE(fetches(*console, archivePath), 1);
    }
};

QTEST_MAIN(UpdateEndToEndTest)
#include "test_update_e2e.moc"
