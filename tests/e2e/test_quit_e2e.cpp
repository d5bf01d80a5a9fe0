// The real agent asked to quit while background work runs: it leaves within seconds instead
// of waiting for that work, and nothing the work started is left running.
#include "core/constants.h"
#include "support/agent_process_sandbox.h"
#include "support/fixture_bundles.h"
#include "support/stand_in_console.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <csignal>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Neither the process nor a process group it led is left.
bool goneWithItsGroup(qint64 pid) {
    return !processAlive(pid) && ::kill(-static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Sends SIGTERM to the agent and gives the milliseconds it took to leave (-1: still there
// after a minute). It must leave as it always does: exit status 0.
qint64 terminate(QProcess& agent) {
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(agent.processId()), SIGTERM);
    if (!agent.waitForFinished(60'000))
        return -1;
    if (agent.exitStatus() != QProcess::NormalExit || agent.exitCode() != 0)
        return -1;
    return clock.elapsed();
}

} // namespace

class QuitEndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The update found on the console stages a release whose executable, asked for its
    // self-test, never answers (staging would wait a minute for it).
    void terminationWhileAStagedSelfTestHangs() {
        const QString other = otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
        AgentProcessSandbox box;
        const QString release = box.home() + QStringLiteral("/release/Tallowbay.app");
        makeBundle(release, QString::fromUtf8(bundleIdentifier),
                   QStringLiteral("<string>2.4.5</string>"),
                   QStringLiteral(TALLOWBAY_PROBATION_APP), QStringLiteral("silent"));
        StandInConsole console;
        QVERIFY(console.start());
        QVERIFY(console.publish(release));
        box.configure();
        const auto cleanup = qScopeGuard([&box] { stopFixtures(box.home()); });

        QProcess& agent = box.start();
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 15'000);
        // The first check comes 10 s after launch; the self-test follows the download.
        QTRY_VERIFY_WITH_TIMEOUT(!fixtureLaunches(box.home()).isEmpty(), 40'000);
        const qint64 selfTest = fixtureLaunches(box.home()).constFirst().pid;
        QVERIFY(processAlive(selfTest));

        const qint64 took = terminate(agent);
        qInfo("the agent left %lld ms after SIGTERM", took);
        QVERIFY2(took >= 0 && took < 15'000, "the agent waited for the staging");
        QVERIFY2(goneWithItsGroup(selfTest), "the self-test outlived the agent");
    }
};

QTEST_GUILESS_MAIN(QuitEndToEndTest)
#include "test_quit_e2e.moc"
