// Every way a hand-over can fail, with real processes: agent 2.4.4, installed in a temporary
// Applications folder, finds 2.4.5 on the stand-in console, stages it and drains; then one
// fault, made with real file-system means (a private mount, a planted directory, a tampered
// staged bundle, a traced process), breaks the hand-over at one step. Each run must end with
// the old bundle untouched in its place and, except where the updater may not trust its
// command line, with the old version running again.
//
// A failed probation (no ready receipt within two minutes) is test_update_rollback_e2e.
#include "app/built_constants.h"
#include "support/agent_watch.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/process_table.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>
#include <sys/statvfs.h>
#include <vector>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

enum class Fault {
    folderReadOnly,        // the bundle's folder turns read-only while the services drain
    updaterCopyBlocked,    // a mount point sits where the updater copy goes
    stagedBundleRefused,   // the staged bundle loses its version while the services drain
    oldAgentLingers,       // the old agent's final exit is held back beyond 60 s
    previousPathBusy,      // a mount point sits where the previous bundle goes
    targetFolderFull,      // the bundle's folder has no room for the new bundle
    incomingPathBusy,      // a mount point sits where the new bundle is copied in
    attemptReceiptBlocked, // a directory sits where the hand-over receipt goes
    newExecutableMissing,  // the staged bundle loses its executable while the services drain
};

// What the user is left with.
enum class Outcome {
    sameAgentRuns,   // the hand-over is abandoned inside the running agent
    oldVersionBack,  // the updater reopened the old bundle
    nothingReopened, // the updater refused its command line and touched nothing
};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Outcome)

namespace {

// The bundle staging left in the staging area (empty when there is none).
QString stagedBundle(const AgentProcessSandbox& box) {
    QDirIterator it(box.supportDirectory() + QStringLiteral("/Updates"),
                    {QStringLiteral("Tallowbay.app")}, QDir::Dirs | QDir::Hidden,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// A copy of the agent running from bundle other than the one with pid old (0: none).
qint64 otherAgentFrom(const QString& bundle, qint64 old) {
    for (const qint64 pid : processesRunning(bundle + QStringLiteral("/Contents/MacOS/Tallowbay")))
        if (pid != old)
            return pid;
    return 0;
}

qint64 usedBytes(const QString& directory) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(directory).constData(), &st) != 0)
        return -1;
    return static_cast<qint64>((st.f_blocks - st.f_bfree) * st.f_frsize);
}

} // namespace

class UpdateFailuresEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void initTestCase() {
        if (const QString why = enterPrivateMountNamespace(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    void failedHandOverKeepsTheOldVersion_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Outcome>("outcome");
        // update-blocked.json names 2.4.5 afterwards: only once the new version was swapped
        // in and failed; a swap that never happened blocks nothing.
        QTest::addColumn<bool>("blocked");

        QTest::newRow("bundle folder not writable")
            << Fault::folderReadOnly << Outcome::sameAgentRuns << false;
        QTest::newRow("updater copy fails")
            << Fault::updaterCopyBlocked << Outcome::sameAgentRuns << false;
        QTest::newRow("staged bundle without version")
            << Fault::stagedBundleRefused << Outcome::nothingReopened << false;
        QTest::newRow("old agent still alive after 60 s")
            << Fault::oldAgentLingers << Outcome::oldVersionBack << false;
        QTest::newRow("target cannot be moved aside")
            << Fault::previousPathBusy << Outcome::oldVersionBack << false;
        // Found before the updater starts: nothing is swapped, so nothing is blocked.
        QTest::newRow("no room for the new bundle beside the old")
            << Fault::targetFolderFull << Outcome::sameAgentRuns << false;
        QTest::newRow("staged bundle cannot be moved into place")
            << Fault::incomingPathBusy << Outcome::oldVersionBack << false;
        QTest::newRow("hand-over receipt cannot be written")
            << Fault::attemptReceiptBlocked << Outcome::oldVersionBack << false;
        QTest::newRow("new bundle cannot be opened")
            << Fault::newExecutableMissing << Outcome::oldVersionBack << true;
    }
    void failedHandOverKeepsTheOldVersion() {
        QFETCH(Fault, fault);
        QFETCH(Outcome, outcome);
        QFETCH(bool, blocked);

        QElapsedTimer clock;
        clock.start();
        // Faults made while the services drain need a drain that lasts: the worker is busy
        // with one task long enough for staging to end first.
        const bool duringDrain = fault == Fault::folderReadOnly ||
                                 fault == Fault::stagedBundleRefused ||
                                 fault == Fault::newExecutableMissing;
        UpdateScenario scenario(duringDrain ? QJsonObject{{"devkit_task_seconds", 30}}
                                            : QJsonObject{});
        AgentProcessSandbox& box = scenario.box;
        const QString applications = QFileInfo(scenario.installed).path();
        const QString updaterCopy = scenario.supportFile("Tallowbay-Updater");
        const QString attempt = scenario.supportFile("update-attempt.json");
        std::vector<std::unique_ptr<ScopedMount>> mounts;
        const auto mountTmpfs = [&](const QString& where, qint64 bytes) {
            const QString why = mountScratch(where, bytes);
            if (why.isEmpty())
                mounts.push_back(std::make_unique<ScopedMount>(where));
            return why;
        };

        switch (fault) {
        case Fault::updaterCopyBlocked:
            // Cannot be removed (busy) and cannot be created over.
            QVERIFY(QDir().mkpath(updaterCopy));
            if (const QString why = mountTmpfs(updaterCopy, 1 << 20); !why.isEmpty())
                QSKIP(qPrintable(why));
            break;
        case Fault::previousPathBusy:
            QVERIFY(QDir().mkpath(scenario.previous()));
            if (const QString why = mountTmpfs(scenario.previous(), 1 << 20); !why.isEmpty())
                QSKIP(qPrintable(why));
            break;
        case Fault::incomingPathBusy: {
            const QString incoming = applications + QStringLiteral("/.Tallowbay-incoming.app");
            QVERIFY(QDir().mkpath(incoming));
            if (const QString why = mountTmpfs(incoming, 1 << 20); !why.isEmpty())
                QSKIP(qPrintable(why));
            break;
        }
        case Fault::targetFolderFull: {
            // The folder holds the installed bundle with a little room to spare: moving it
            // aside is a rename, but the new bundle comes from another file system and must
            // be copied in whole.
            if (const QString why = mountTmpfs(applications, 256 << 20); !why.isEmpty())
                QSKIP(qPrintable(why));
            QProcess copy;
            copy.start(QStringLiteral("/bin/cp"),
                       {QStringLiteral("-a"), AgentProcessSandbox::bundle(), scenario.installed});
            QVERIFY(copy.waitForFinished(60'000) && copy.exitCode() == 0);
            const qint64 used = usedBytes(applications);
            QVERIFY(used > 0);
            QVERIFY(resizeScratch(applications, used + (2 << 20)).isEmpty());
            break;
        }
        case Fault::attemptReceiptBlocked:
            QVERIFY(QDir().mkpath(attempt + QStringLiteral("/in-the-way")));
            break;
        default:
            break;
        }
        const QMap<QString, QString> before = treeSnapshot(applications);

        const QString trace = box.home() + QStringLiteral("/ticks.log");
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), trace);
        QProcess& agent = scenario.startInstalled();
        const qint64 oldAgent = agent.processId();
        QVERIFY(oldAgent > 0);
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 15'000);
        const qint64 firstMetrics = box.servicePid(QStringLiteral("metrics"));
        const qint64 firstWorker = box.servicePid(QStringLiteral("worker"));

        // Holds the old agent's last system call (after it has let go of its single-instance
        // lock and its activation socket) for 300 s: to the updater it is still running.
        QProcess tracer;
        if (fault == Fault::oldAgentLingers) {
            tracer.start(QStringLiteral("/usr/bin/strace"),
                         {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                          QStringLiteral("trace=exit_group"), QStringLiteral("-e"),
                          QStringLiteral("inject=exit_group:delay_enter=300000000"),
                          QStringLiteral("-p"), QString::number(oldAgent)});
            if (!tracer.waitForStarted(5'000))
                QSKIP("strace is not available");
            // strace says so on its standard error once it holds the old agent.
            QByteArray said;
            QTRY_VERIFY_WITH_TIMEOUT((said += tracer.readAllStandardError()).contains("attached") ||
                                         tracer.state() != QProcess::Running,
                                     60'000);
            QVERIFY2(tracer.state() == QProcess::Running, said.constData());
        }

        if (duringDrain) {
            // The first check comes 10 s after launch; the drain follows staging.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(box.session() + QStringLiteral("/drain")),
                                     40'000);
            const QString staged = stagedBundle(box);
            QVERIFY2(!staged.isEmpty(), "no staged bundle while draining");
            switch (fault) {
            case Fault::folderReadOnly:
                if (const QString why = mountReadOnly(applications); !why.isEmpty())
                    QSKIP(qPrintable(why));
                mounts.push_back(std::make_unique<ScopedMount>(applications));
                break;
            case Fault::stagedBundleRefused:
                writeFile(staged + QStringLiteral("/Contents/Info.plist"),
                          infoPlist(builtConstants().bundleIdentifier, {}));
                break;
            case Fault::newExecutableMissing:
                QVERIFY(QFile::remove(staged + QStringLiteral("/Contents/MacOS/Tallowbay")));
                break;
            default:
                break;
            }
            // The fault came before the hand-over: the busy worker still holds the drain open.
            QVERIFY2(processAlive(firstWorker), "the drain ended before the fault was made");
        }

        // The drain ends once both services have left.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(firstMetrics) && !processAlive(firstWorker), 60'000);

        switch (outcome) {
        case Outcome::sameAgentRuns:
            if (fault == Fault::updaterCopyBlocked) {
                // The step that tries the hand-over shows the alert and stays in it, modal,
                // so no further step runs: the agent's own word marks the attempt.
                QTRY_VERIFY_WITH_TIMEOUT(
                    readFile(box.supportDirectory() + QStringLiteral("/Tallowbay.log"))
                        .contains("cannot start the updater"),
                    60'000);
            } else {
                // A few ticks for the hand-over to be tried and abandoned: the first one after
                // the services left sees the drain complete.
                const int seen = ticksEnded(trace);
                QTRY_VERIFY_WITH_TIMEOUT(ticksEnded(trace) >= seen + 3, 60'000);
            }
            QVERIFY(processAlive(oldAgent));
            QCOMPARE(agentRunningFrom(scenario.installed), oldAgent);
            QVERIFY(processesRunning(updaterCopy).isEmpty());
            if (fault == Fault::folderReadOnly || fault == Fault::targetFolderFull) {
                // Refused before the updater copy is made; the drain ends and the services
                // come back once their restart delay has passed. Without room for the new
                // bundle its staging folder goes too.
                QVERIFY(!QFileInfo::exists(updaterCopy));
                QCOMPARE(stagedBundle(box).isEmpty(), fault == Fault::targetFolderFull);
                QTRY_VERIFY_WITH_TIMEOUT(box.servicePid(QStringLiteral("worker")) != firstWorker &&
                                             box.bothReport(),
                                         40'000);
                QVERIFY(!QFileInfo::exists(box.session() + QStringLiteral("/drain")));
            }
            // With the updater copy blocked the agent shows its alert, a modal dialog that the
            // offscreen platform gives no way to dismiss; until then the drain stays on.
            break;
        case Outcome::nothingReopened:
            QTRY_VERIFY_WITH_TIMEOUT(
                !processAlive(oldAgent) && processesRunning(updaterCopy).isEmpty(), 20'000);
            QTest::qWait(3'000);
            QCOMPARE(agentRunningFrom(scenario.installed), 0);
            break;
        case Outcome::oldVersionBack:
            if (fault == Fault::oldAgentLingers) {
                // Nothing blocks 2.4.5 in this row, so the reopened agent's own first check
                // would stage it again: the console goes away while the updater waits.
                QTRY_VERIFY_WITH_TIMEOUT(!processesRunning(updaterCopy).isEmpty(), 15'000);
                console.reset();
            }
            // The lingering agent costs the updater its whole 60 s wait.
            QTRY_VERIFY_WITH_TIMEOUT(processesRunning(updaterCopy).isEmpty() &&
                                         otherAgentFrom(scenario.installed, oldAgent) > 0,
                                     fault == Fault::oldAgentLingers ? 240'000 : 180'000);
            // The old copy was still held when its successor came: the updater gave up on it.
            if (fault == Fault::oldAgentLingers)
                QVERIFY(processAlive(oldAgent));
            QTRY_VERIFY_WITH_TIMEOUT(box.bothReport() &&
                                         box.servicePid(QStringLiteral("worker")) != firstWorker,
                                     20'000);
            break;
        }
        if (fault == Fault::oldAgentLingers) {
            tracer.kill();
            tracer.waitForFinished(5'000);
        }

        QCOMPARE(versionOf(scenario.installed), QStringLiteral("2.4.4"));
        QCOMPARE(treeSnapshot(applications), before);
        if (fault != Fault::previousPathBusy)
            QVERIFY(!QFileInfo::exists(scenario.previous()));
        // The hand-over receipt (or what stood in its way) is gone; no ready receipt exists.
        QVERIFY(!QFileInfo::exists(attempt));
        QVERIFY(!QFileInfo::exists(scenario.supportFile("update-ready.json")));
        if (blocked)
            QCOMPARE(readObject(scenario.supportFile("update-blocked.json")),
                     QJsonObject({{QStringLiteral("blocked_version"), QStringLiteral("2.4.5")}}));
        else
            QVERIFY(!QFileInfo::exists(scenario.supportFile("update-blocked.json")));
        qInfo("row done in %lld ms", static_cast<long long>(clock.elapsed()));

        // Agents still running from a scratch folder go before their mount does.
        box.stopEverythingInside(5'000);
    }
};

QTEST_GUILESS_MAIN(UpdateFailuresEndToEndTest)
#include "test_update_failures_e2e.moc"
