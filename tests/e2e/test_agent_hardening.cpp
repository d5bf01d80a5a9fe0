// The agent tried as a hostile user would, from the outside with real processes: copies
// started at the same instant, a killed agent and the services it leaves, services left over
// from an earlier run, failed starts and descriptors, standard descriptors closed, a
// termination request under the launch alert, Qt options and a relative HOME.
#include "core/app_delegate.h"
#include "platform/child_process.h"
#include "platform/linux/linux_process_control.h"
#include "support/agent_process_sandbox.h"
#include "support/service_sandbox.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString metrics = QStringLiteral("metrics");
const QString worker = QStringLiteral("worker");

int openDescriptorCount() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

// Processes of this user that run a service of this sandbox's configuration (whatever
// started them), found by their command line.
int serviceCopies(const AgentProcessSandbox& box, const QString& service) {
    return static_cast<int>(
        LinuxProcessControl()
            .processesMatching({QStringLiteral("--config"), box.configFile(service)},
                               QStringLiteral("TALLOWBAY_SESSION=") + box.session())
            .size());
}

bool running(const QProcess& agent) {
    return agent.state() != QProcess::NotRunning;
}

} // namespace

class AgentHardeningTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const QString other = tallowbay::test::otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
    }

    // Two copies started at the same instant: exactly one stays, every time.
    void simultaneousStartsLeaveExactlyOne() {
        AgentProcessSandbox box;
        for (int round = 0; round < 10; ++round) {
            QProcess first;
            QProcess second;
            for (QProcess* agent : {&first, &second}) {
                agent->setProcessEnvironment(box.environment());
                agent->setProcessChannelMode(QProcess::MergedChannels);
            }
            first.start(AgentProcessSandbox::executable(), {});
            second.start(AgentProcessSandbox::executable(), {});
            QVERIFY(first.waitForStarted() && second.waitForStarted());
            // The one that leaves does so within moments; the other must still run later.
            QTRY_VERIFY_WITH_TIMEOUT(!running(first) || !running(second), 10'000);
            QTest::qWait(1'500);
            QVERIFY2(running(first) != running(second),
                     qPrintable(QStringLiteral("round %1: %2 copies stay")
                                    .arg(round)
                                    .arg(int(running(first)) + int(running(second)))));
            QProcess& leaver = running(first) ? second : first;
            QCOMPARE(leaver.exitStatus(), QProcess::NormalExit);
            QCOMPARE(leaver.exitCode(), 0);
            AgentProcessSandbox::stop(running(first) ? first : second);
        }
    }

    // A killed agent takes its services with it, and the next agent never runs a second copy
    // of a service, not even for a moment.
    void killedAgentLeavesNoServiceBehind() {
        AgentProcessSandbox box;
        box.configure(/*workerTaskSeconds=*/30);
        QProcess& agent = box.start();
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(metrics) && box.reports(worker), 15'000);
        const qint64 oldMetrics = box.servicePid(metrics);
        const qint64 oldWorker = box.servicePid(worker);

        QVERIFY(::kill(static_cast<pid_t>(agent.processId()), SIGKILL) == 0);
        QVERIFY(agent.waitForFinished(5'000));
        QProcess& second = box.start();
        // Sample until the new agent's services run and report.
        QElapsedTimer clock;
        clock.start();
        int mostWorkers = 0;
        int mostMetrics = 0;
        while (clock.elapsed() < 20'000) {
            mostWorkers = std::max(mostWorkers, serviceCopies(box, worker));
            mostMetrics = std::max(mostMetrics, serviceCopies(box, metrics));
            if (box.servicePid(worker) != oldWorker && box.servicePid(metrics) != oldMetrics &&
                box.reports(worker) && box.reports(metrics))
                break;
            QTest::qWait(50);
        }
        QVERIFY(!processAlive(oldMetrics));
        QVERIFY(!processAlive(oldWorker));
        QCOMPARE(mostWorkers, 1);
        QCOMPARE(mostMetrics, 1);
        QCOMPARE(serviceCopies(box, worker), 1);
        QCOMPARE(serviceCopies(box, metrics), 1);

        // Killed in turn, the second agent takes its busy worker with it too.
        QVERIFY(::kill(static_cast<pid_t>(second.processId()), SIGKILL) == 0);
        QVERIFY(second.waitForFinished(5'000));
        QTRY_COMPARE_WITH_TIMEOUT(serviceCopies(box, worker) + serviceCopies(box, metrics), 0,
                                  5'000);
    }

    // A service of this session that an earlier run left behind (here one that outlives its
    // agent on purpose) holds the new agent back until it has gone.
    void leftoverServiceIsWaitedFor() {
        AgentProcessSandbox box;
        box.configure();
        ChildProcess::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        // The trailing arguments make it look like the worker of this session.
        launch.arguments = {QStringLiteral("-c"), QStringLiteral("sleep 6; :"),
                            QStringLiteral("sh"), QStringLiteral("--config"),
                            box.configFile(worker)};
        launch.environment = {QStringLiteral("PATH=/usr/bin:/bin"),
                              QStringLiteral("TALLOWBAY_SESSION=") + box.session()};
        launch.endWithParent = false;
        auto leftover = ChildProcess::start(launch);

        box.start();
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(metrics), 15'000);
        QVERIFY(leftover->isRunning());
        QVERIFY2(!QFileInfo::exists(box.record(worker)), "a second worker started");
        QVERIFY(leftover->waitForExit(10'000));
        // Then it starts at the next tick.
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(worker), 10'000);
        QCOMPARE(serviceCopies(box, worker), 1);
    }

    // Starts that fail at exec (the interpreter gone) leave no descriptor behind.
    void failedStartsKeepDescriptorsFlat() {
        ServiceSandbox box;
        box.configure(Service::metrics);
        box.configure(Service::worker);
        QVERIFY(QFile::remove(box.interpreter()));
        box.agent().tick(); // the first attempt may open what stays open (the log handles)
        const int before = openDescriptorCount();
        for (int attempt = 0; attempt < 40; ++attempt) {
            box.clock.advance(31);
            box.agent().tick();
            QVERIFY(box.agent().processes.empty());
        }
        QCOMPARE(openDescriptorCount(), before);
        QCOMPARE(box.agent().statusLine->text(), QStringLiteral("采集等待重连 · 任务等待重连"));
    }

    // Started with standard input, output and error closed, the agent keeps running and
    // supervising until it is asked to leave.
    void closedStandardDescriptors() {
        AgentProcessSandbox box;
        box.configure();
        QProcess& agent =
            box.startThrough(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("exec \"$0\" <&- >&- 2>&-"),
                              AgentProcessSandbox::executable()});
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(metrics) && box.reports(worker), 15'000);
        QTest::qWait(3'000);
        QVERIFY(running(agent));
        agent.terminate();
        QVERIFY(agent.waitForFinished(20'000));
        QCOMPARE(agent.exitCode(), 0);
    }

    // A termination request while the launch alert shows ends the agent there: nothing is
    // started, so nothing is killed on the way out.
    void terminationDuringLaunchAlert() {
        AgentProcessSandbox box;
        box.configure();
        // A file where the session directory belongs: the launch shows its directory alert.
        writeFile(box.session(), "not a directory");
        QProcess& agent = box.start();
        // The agent logs the failure just before it shows the alert.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(box.supportDirectory() + QStringLiteral("/Tallowbay.log"))
                                         .contains("cannot prepare the session directory") ||
                                     !running(agent),
                                 60'000);
        QVERIFY(running(agent));
        agent.terminate();
        QVERIFY(agent.waitForFinished(10'000));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
        // A start prepares the service's log first: none may exist.
        for (const QString& service : {metrics, worker})
            QVERIFY2(!QFileInfo::exists(box.supportDirectory() + QLatin1Char('/') + service +
                                        QStringLiteral(".log")),
                     qPrintable(service + QStringLiteral(" was started")));
    }

    // Qt options on the command line are ignored like any other argument.
    void qtOptionsAreIgnored() {
        AgentProcessSandbox box;
        box.configure();
        QProcess& agent = box.start({QStringLiteral("-platform"), QStringLiteral("nosuch"),
                                     QStringLiteral("-style"), QStringLiteral("nosuch")});
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(metrics), 15'000);
        QVERIFY(running(agent));
        agent.terminate();
        QVERIFY(agent.waitForFinished(20'000));
        QCOMPARE(agent.exitCode(), 0);
    }

    // A relative HOME is resolved once, at start: the services get absolute paths although
    // they run in the configuration folder.
    void relativeHome() {
        AgentProcessSandbox box;
        box.configure();
        QProcessEnvironment env = box.environment();
        env.insert(QStringLiteral("HOME"), QFileInfo(box.home()).fileName());
        QProcess& agent = box.start(env, {}, QFileInfo(box.home()).path());
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(metrics) && box.reports(worker), 15'000);
        const QJsonObject record = readObject(box.record(worker));
        QCOMPARE(record.value(QLatin1String("argv")).toArray().last().toString(),
                 box.configFile(worker));
        QCOMPARE(record.value(QLatin1String("env")).toObject().value(QLatin1String("HOME")),
                 QJsonValue(box.home()));
        QVERIFY(running(agent));
    }
};

QTEST_MAIN(AgentHardeningTest)
#include "test_agent_hardening.moc"
