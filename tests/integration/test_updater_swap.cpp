// A whole successful hand-over with real processes: the old agent quits, the updater swaps
// the bundles and opens the new one, which confirms with the nonce. Also with the Applications
// folder on a FUSE file system (bindfs) that refuses the atomic exchange.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/linux_process_control.h"
#include "support/hand_over_scenario.h"
#include "support/private_mounts.h"
#include "update/replace_app.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <optional>

using namespace tallowbay;
using namespace tallowbay::test;

class UpdaterSwapTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(becomeSubreaper()); }

    void installsTheConfirmedVersion_data() {
        QTest::addColumn<bool>("fuse"); // the Applications folder on bindfs
        QTest::newRow("exchanging file system") << false;
        QTest::newRow("bindfs, no exchange") << true;
    }
    void installsTheConfirmedVersion() {
        QFETCH(bool, fuse);
        HandOverScenario scenario(QStringLiteral(TALLOWBAY_PROBATION_APP), QStringLiteral("quit"),
                                  QStringLiteral("answer"));
        const QString applications = QFileInfo(scenario.target).path();
        std::optional<ScopedMount> mount;
        if (fuse) {
            const QString mirrored = scenario.home.path() + QStringLiteral("/mirrored");
            QVERIFY(QDir().rename(applications, mirrored));
            QVERIFY(QDir().mkdir(applications));
            if (const QString why = mountBindfs(mirrored, applications); !why.isEmpty())
                QSKIP(qPrintable(why));
            mount.emplace(applications);
            QVERIFY(QFileInfo(scenario.target).isDir());
        }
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
        QVERIFY(!QFileInfo::exists(incomingBundlePath(scenario.target)));

        // The old agent ran once; the new version runs from the target path and is found as a
        // running copy of the application.
        const auto launches = fixtureLaunches(scenario.home.path());
        QCOMPARE(launches.size(), 2);
        QCOMPARE(launches.at(1).behaviour, QStringLiteral("answer"));
        QCOMPARE(launches.at(1).bundle, scenario.target);
        QVERIFY(LinuxProcessControl()
                    .runningCopies(builtConstants().bundleIdentifier)
                    .contains(launches.at(1).pid));
        // Whatever runs from the mount ends before it goes.
        stopFixtures(scenario.home.path());
    }
};

QTEST_GUILESS_MAIN(UpdaterSwapTest)
#include "test_updater_swap.moc"
