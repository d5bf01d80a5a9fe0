// A whole successful hand-over with real processes: the old agent quits, the updater swaps
// the bundles and opens the new one, which confirms with the nonce.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/linux_process_control.h"
#include "support/hand_over_scenario.h"

#include <QFileInfo>
#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

class UpdaterSwapTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(becomeSubreaper()); }

    void installsTheConfirmedVersion() {
        HandOverScenario scenario(QStringLiteral(TALLOWBAY_PROBATION_APP), QStringLiteral("quit"),
                                  QStringLiteral("answer"));
        const qint64 oldAgent = scenario.startOldAgent();
        QVERIFY(oldAgent > 0);

        const ReapingRun run = scenario.runUpdater(oldAgent, 60000);
        qInfo("updater start to exit 0: %lld ms", run.elapsedMs);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);

        QCOMPARE(behaviourOf(scenario.target), QStringLiteral("answer"));
        QCOMPARE(behaviourOf(scenario.previous), QStringLiteral("quit"));
        QVERIFY(!QFileInfo::exists(scenario.staged));
        QVERIFY(!QFileInfo::exists(handOverReceiptPath()));
        QCOMPARE(readJSON(readyReceiptPath()),
                 QJsonObject({{QStringLiteral("nonce"), scenario.nonce}}));
        QVERIFY(!QFileInfo::exists(blockedRecordPath()));

        // The old agent ran once; the new version runs from the target path and is found as a
        // running copy of the application.
        const auto launches = fixtureLaunches(scenario.home.path());
        QCOMPARE(launches.size(), 2);
        QCOMPARE(launches.at(1).behaviour, QStringLiteral("answer"));
        QCOMPARE(launches.at(1).bundle, scenario.target);
        QVERIFY(LinuxProcessControl()
                    .runningCopies(builtConstants().bundleIdentifier)
                    .contains(launches.at(1).pid));
    }
};

QTEST_GUILESS_MAIN(UpdaterSwapTest)
#include "test_updater_swap.moc"
