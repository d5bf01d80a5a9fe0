// A failed probation with real processes (about two minutes): the new version answers with
// the wrong nonce, so the updater stops it, puts the old bundle back, blocks the version and
// reopens the old application.
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/linux_process_control.h"
#include "support/hand_over_scenario.h"

#include <QFileInfo>
#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

class UpdaterRollbackTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(becomeSubreaper()); }

    void rollsBackAVersionThatNeverConfirms() {
        HandOverScenario scenario(QStringLiteral(TALLOWBAY_PROBATION_APP), QStringLiteral("quit"),
                                  QStringLiteral("wrong"));
        const qint64 oldAgent = scenario.startOldAgent();
        QVERIFY(oldAgent > 0);

        const ReapingRun run = scenario.runUpdater(oldAgent, 200000);
        qInfo("updater start to exit 1: %lld ms", run.elapsedMs);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);

        QCOMPARE(behaviourOf(scenario.target), QStringLiteral("quit"));
        QVERIFY(!QFileInfo::exists(scenario.previous));
        QCOMPARE(readJSON(blockedRecordPath()),
                 QJsonObject({{QStringLiteral("blocked_version"), QStringLiteral("2.4.5")}}));
        QVERIFY(!QFileInfo::exists(handOverReceiptPath()));
        QVERIFY(QFileInfo(drainFilePath()).isFile());

        // Old agent, new version (force-terminated), then the old bundle reopened.
        // The reopened copy logs its start shortly after the updater has exited.
        QTRY_COMPARE_WITH_TIMEOUT(fixtureLaunches(scenario.home.path()).size(), 3, 10000);
        const auto launches = fixtureLaunches(scenario.home.path());
        QCOMPARE(launches.at(1).behaviour, QStringLiteral("wrong"));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(launches.at(1).pid)));
        QCOMPARE(launches.at(2).behaviour, QStringLiteral("quit"));
        QCOMPARE(launches.at(2).bundle, scenario.target);
    }
};

QTEST_GUILESS_MAIN(UpdaterRollbackTest)
#include "test_updater_rollback.moc"
