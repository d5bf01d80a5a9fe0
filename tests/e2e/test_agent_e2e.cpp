// The real agent executable in a temporary HOME with the stand-in services: both services
// start with the right command line and environment and report; a killed service comes
// back; SIGTERM drains before the agent leaves; a second copy leaves at once.
#include "platform/linux/linux_process_control.h"
#include "support/agent_process_sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using tallowbay::test::processAlive;
using tallowbay::test::readObject;

namespace {

using Sandbox = tallowbay::test::AgentProcessSandbox;
const QString resources = Sandbox::resources();

bool alive(qint64 pid) {
    return processAlive(pid);
}

} // namespace

class AgentEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const QString other = tallowbay::test::otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
    }

    void servicesStartAndReport() {
        Sandbox box;
        box.configure();
        QProcess& agent = box.start();

        for (const QString& name : {QStringLiteral("metrics"), QStringLiteral("worker")}) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(box.record(name)), 15'000);
            const QJsonObject record = readObject(box.record(name));
            const QString script = name == QLatin1String("worker")
                                       ? QStringLiteral("mac_voice_worker.py")
                                       : QStringLiteral("agent.py");
            QCOMPARE(record.value(QLatin1String("argv")).toArray().toVariantList(),
                     (QVariantList{resources + QLatin1Char('/') + script,
                                   QStringLiteral("--config"), box.configFile(name)}));
            QCOMPARE(record.value(QLatin1String("cwd")).toString(), box.configRoot());
            const QJsonObject env = record.value(QLatin1String("env")).toObject();
            QCOMPARE(env.value(QLatin1String("TALLOWBAY_SESSION")).toString(), box.session());
            QCOMPARE(env.value(QLatin1String("PYTHONNOUSERSITE")).toString(), QStringLiteral("1"));
            // The agent's own interpreter settings and product variables stay behind.
            QVERIFY(!env.contains(QLatin1String("PYTHONPATH")));
            QVERIFY(!env.contains(QLatin1String("TALLOWBAY_STRAY")));
            QVERIFY(!env.contains(QLatin1String("LD_LIBRARY_PATH")));
            QVERIFY(!env.contains(QLatin1String("GLIBC_TUNABLES")));
            QVERIFY(env.value(QLatin1String("PATH")).toString().startsWith(box.home()));
            QTRY_VERIFY_WITH_TIMEOUT(box.reports(name), 15'000);
        }
        QCOMPARE(agent.state(), QProcess::Running);
        // Each service's output goes to its log file in the support directory.
        QVERIFY(QFileInfo::exists(
            box.home() + QStringLiteral("/Library/Application Support/Tallowbay/worker.log")));
    }

    // A service that dies is started again: 15 seconds after its exit was seen.
    void killedServiceComesBack() {
        Sandbox box;
        box.configure();
        box.start();
        const QString name = QStringLiteral("worker");
        QTRY_VERIFY_WITH_TIMEOUT(alive(box.servicePid(name)), 15'000);
        const qint64 first = box.servicePid(name);
        QElapsedTimer since;
        since.start();
        QVERIFY(::kill(static_cast<pid_t>(first), SIGKILL) == 0);
        // The exit is seen by the next tick (at most 2 s), the restart comes with the first tick
        // at or after 15 s more (at most 2 s late), and the interpreter then needs a moment to
        // record its start: 19 s plus start-up, with room for a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(box.servicePid(name) != first && alive(box.servicePid(name)),
                                 23'000);
        qInfo("killed service back after %lld ms", static_cast<long long>(since.elapsed()));
        QVERIFY2(since.elapsed() >= 14'000, "restarted before the 15-second delay");
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(name), 10'000);
    }

    // SIGTERM while the worker is in the middle of a task: the agent drains, the services
    // finish, and only then does the agent leave, with status 0.
    void sigtermDrainsThenExits() {
        Sandbox box;
        box.configure(/*workerTaskSeconds=*/10);
        QProcess& agent = box.start();
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 15'000);
        const qint64 metrics = box.servicePid(QStringLiteral("metrics"));
        const qint64 worker = box.servicePid(QStringLiteral("worker"));
        QVERIFY(alive(worker));

        agent.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(box.session() + QStringLiteral("/drain")),
                                 5'000);
        // The busy worker keeps the agent alive until its task is done.
        QTest::qWait(1'000);
        QVERIFY(alive(worker));
        QCOMPARE(agent.state(), QProcess::Running);

        QVERIFY(agent.waitForFinished(30'000));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(!alive(metrics));
        QVERIFY(!alive(worker));
        // The drain marker stays for the next launch to remove.
        QVERIFY(QFileInfo::exists(box.session() + QStringLiteral("/drain")));
        const QByteArray output = agent.readAll();
        QVERIFY2(!output.contains("ERROR") && !output.contains("runtime error"),
                 output.constData());
    }

    void secondCopyLeavesAtOnce() {
        Sandbox box;
        box.configure();
        QProcess& first = box.start();
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")), 15'000);
        const qint64 metrics = box.servicePid(QStringLiteral("metrics"));

        QElapsedTimer clock;
        clock.start();
        QProcess& second = box.start();
        QVERIFY(second.waitForFinished(10'000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(clock.elapsed() < 5'000, "the second copy lingered");

        // The first copy and its services carry on undisturbed.
        QTest::qWait(2'500);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(box.servicePid(QStringLiteral("metrics")), metrics);
        QVERIFY(alive(metrics));
        QVERIFY(!QFileInfo::exists(box.session() + QStringLiteral("/drain")));
        // It still answers activation requests on its socket, which the second copy left alone.
        QLocalSocket socket;
        socket.connectToServer(box.activationSocket());
        QVERIFY(socket.waitForConnected(2'000));
    }
};

QTEST_GUILESS_MAIN(AgentEndToEndTest)
#include "test_agent_e2e.moc"
