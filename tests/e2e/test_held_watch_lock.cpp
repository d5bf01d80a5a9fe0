// The update watch lock held by a process that watches nothing, with real agents, services,
// updater and the stand-in console: 2.4.4 hands over 2.4.5, whose services never report.
// Whether the updater is stopped in the middle of the probation, or another process holds a
// descriptor of the lock from before the hand-over (and the updater is killed once it has
// swapped), the updater's wait and the new agent's trust in the lock both end, so 2.4.5 rolls
// itself back: 2.4.4 is installed and runs again, and 2.4.5 is blocked.
#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
#include "support/stand_in_console.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A process that takes the exclusive lock on path and keeps it until it is killed.
constexpr const char* lockHolder = R"PY(
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(10 ** 6)
)PY";

} // namespace

class HeldWatchLockTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    void probationEndsDespiteTheLock_data() {
        QTest::addColumn<bool>("strayHolder"); // false: the updater itself, stopped
        QTest::newRow("updater stopped during the probation") << false;
        QTest::newRow("stray holder from before the hand-over") << true;
    }
    void probationEndsDespiteTheLock() {
        QFETCH(bool, strayHolder);

        UpdateScenario scenario(QJsonObject{{"devkit_no_status", true}});
        QProcess holder;
        if (strayHolder) {
            QVERIFY(QDir().mkpath(scenario.box.supportDirectory()));
            holder.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral("-c"), QString::fromLatin1(lockHolder),
                          scenario.supportFile("update-watch.lock")});
            // It says so once it holds the lock.
            QVERIFY(holder.waitForReadyRead(30'000));
            QVERIFY(holder.readAll().startsWith("held"));
        }
        scenario.startInstalled();

        // The updater waits for the lock no longer than for the old agent (60 s), then swaps.
        qint64 updater = 0;
        QTRY_VERIFY_WITH_TIMEOUT((updater = updaterRunningIn(scenario.box)) > 0 &&
                                     versionOf(scenario.installed) == QLatin1String("2.4.5"),
                                 150'000);
        // Stopped, the updater keeps its lock and does nothing; killed, the stray holder's
        // lock remains.
        ::kill(static_cast<pid_t>(updater), strayHolder ? SIGKILL : SIGSTOP);
        QElapsedTimer sinceStop;
        sinceStop.start();
        // The updater may have been stopped before it opened the new version.
        QTest::qWait(2'000);
        if (agentRunningFrom(scenario.installed) == 0)
            scenario.startInstalled();

        // About 135 s of probation, the drain, and the restored agent's start.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                                     versionOf(scenario.installed) == QLatin1String("2.4.4") &&
                                     agentRunningFrom(scenario.installed) > 0,
                                 180'000);
        qInfo("hand-over ended %lld ms after the updater was %s",
              static_cast<long long>(sinceStop.elapsed()), strayHolder ? "killed" : "stopped");
        QVERIFY2(LinuxProcessControl().lockHeld(scenario.supportFile("update-watch.lock")),
                 "the lock was held throughout");
        QCOMPARE(readObject(scenario.supportFile("update-blocked.json"))
                     .value(QLatin1String("blocked_version"))
                     .toString(),
                 QStringLiteral("2.4.5"));
        QVERIFY(!QFileInfo::exists(scenario.previous()));
        // The restored version runs on: exactly one agent, and it is 2.4.4.
        QTest::qWait(3'000);
        QCOMPARE(LinuxProcessControl().runningCopies(builtConstants().bundleIdentifier).size(), 1);
        QVERIFY(agentRunningFrom(scenario.installed) > 0);

        if (!strayHolder)
            ::kill(static_cast<pid_t>(updater), SIGKILL); // never let it go on
        holder.kill();
        holder.waitForFinished(10'000);
    }
};

QTEST_GUILESS_MAIN(HeldWatchLockTest)
#include "test_held_watch_lock.moc"
