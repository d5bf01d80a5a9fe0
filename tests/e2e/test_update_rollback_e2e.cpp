// An update whose new version never confirms, with real processes: agent 2.4.4 stages and
// hands over 2.4.5, whose services never report; after the probation the updater puts 2.4.4
// back, blocks 2.4.5, and the restored agent does not download it again.
#include "support/stand_in_console.h"
#include "support/temp_home.h"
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

class UpdateRollbackEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    // A new version whose services never report is rolled back after its probation.
    void unconfirmedUpdateIsRolledBack() {
        UpdateScenario scenario({{"devkit_no_status", true}});
        scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(versionOf(scenario.installed) == QLatin1String("2.4.5"), 60'000);
        QTRY_VERIFY_WITH_TIMEOUT(versionOf(scenario.installed) == QLatin1String("2.4.4") &&
                                     QFileInfo::exists(scenario.supportFile("update-blocked.json")),
                                 180'000);
        QCOMPARE(readObject(scenario.supportFile("update-blocked.json"))
                     .value(QLatin1String("blocked_version"))
                     .toString(),
                 QStringLiteral("2.4.5"));
        QTRY_VERIFY_WITH_TIMEOUT(agentRunningFrom(scenario.installed) > 0, 15'000);
        // The restored agent checks again 10 s after its launch and does not download the
        // blocked version: its check ends by saying so in its log.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(scenario.supportFile("Tallowbay.log"))
                                     .contains("update \"2.4.5\" is blocked: it failed before"),
                                 60'000);
        QCOMPARE(fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip")), 1);
        QVERIFY(agentRunningFrom(scenario.installed) > 0);
    }
};

QTEST_GUILESS_MAIN(UpdateRollbackEndToEndTest)
#include "test_update_rollback_e2e.moc"
