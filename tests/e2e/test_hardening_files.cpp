// The real agent executable against hostile files where it expects small regular ones: a
// FIFO as a configuration or a log must not freeze it, an endless configuration must not
// swell it, and directories where its markers belong are cleared at launch.
#include "platform/linux/linux_process_control.h"
#include "support/agent_process_sandbox.h"
#include "support/agent_watch.h"
#include "support/fifo.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using tallowbay::test::isFifo;
using tallowbay::test::makeFifo;
using tallowbay::test::processAlive;
using tallowbay::test::releaseFifo;

namespace {

using Sandbox = tallowbay::test::AgentProcessSandbox;

// The tick trace of the box's agent; set before the agent starts.
QString traceTicks(Sandbox& box) {
    const QString trace = box.home() + QStringLiteral("/ticks.log");
    box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), trace);
    return trace;
}

// Waits until the agent has run n more whole supervision steps, however slowly they come.
bool ranTicks(const QString& trace, int n) {
    const int seen = tallowbay::test::ticksEnded(trace);
    return QTest::qWaitFor([&] { return tallowbay::test::ticksEnded(trace) >= seen + n; }, 60'000);
}

// Releases the FIFO for a while, so that a failing test still leaves nothing blocked on it.
auto releasingOnExit(const QString& path) {
    return qScopeGuard([path] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1'500) {
            releaseFifo(path);
            QTest::qWait(50);
        }
    });
}

// Peak resident memory of a process (VmHWM), in bytes; -1 when it cannot be read.
qint64 peakResidentBytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

} // namespace

class HardeningFilesTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const QString other = tallowbay::test::otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
    }

    // The worker's configuration is read when it starts. A FIFO there used to block the
    // agent in open() for good, deaf to SIGTERM. Now it reads as an empty configuration; the
    // stand-in worker itself may still wait on the FIFO, which holds up the drain (not the
    // agent) until the FIFO is released.
    void fifoConfigurationDoesNotFreezeTheAgent() {
        Sandbox box;
        box.configure();
        const QString fifo = box.configFile(QStringLiteral("worker"));
        QVERIFY(makeFifo(fifo));
        const QString trace = traceTicks(box);
        QProcess& agent = box.start();
        const auto release = releasingOnExit(fifo);

        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")), 15'000);
        const qint64 metrics = box.servicePid(QStringLiteral("metrics"));
        QVERIFY(ranTicks(trace, 2)); // two more ticks, each of which tries the worker again
        QCOMPARE(agent.state(), QProcess::Running);
        QVERIFY(box.reports(QStringLiteral("metrics")));

        // A responsive agent answers SIGTERM at once by asking its services to drain.
        agent.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(box.session() + QStringLiteral("/drain")) ||
                                     agent.state() == QProcess::NotRunning,
                                 5'000);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(metrics), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT((releaseFifo(fifo), agent.state() == QProcess::NotRunning),
                                 15'000);
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
    }

    // The log is cut and opened before the service starts. A FIFO there used to block the
    // agent; now the worker's start fails like with any unopenable log, and the rest runs.
    void fifoLogDoesNotFreezeTheAgent() {
        Sandbox box;
        box.configure();
        QVERIFY(QDir().mkpath(box.supportDirectory()));
        const QString fifo = box.supportDirectory() + QStringLiteral("/worker.log");
        QVERIFY(makeFifo(fifo));
        const QString trace = traceTicks(box);
        QProcess& agent = box.start();
        const auto release = releasingOnExit(fifo);

        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")), 15'000);
        QVERIFY(ranTicks(trace, 2));
        QCOMPARE(agent.state(), QProcess::Running);
        QCOMPARE(box.servicePid(QStringLiteral("worker")), 0); // never started without its log
        QVERIFY(isFifo(fifo));                                 // left as it is

        QElapsedTimer clock;
        clock.start();
        agent.terminate();
        QVERIFY2(agent.waitForFinished(10'000), "SIGTERM went unanswered");
        qInfo("agent left %lld ms after SIGTERM", static_cast<long long>(clock.elapsed()));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
    }

    // An endless configuration (a link to /dev/zero) is refused rather than read into
    // memory. The worker's log is a directory here, so its start fails after the
    // configuration was read and is retried: the stand-in worker, which would read the
    // endless file itself, never runs.
    void endlessConfigurationIsNotReadIntoMemory() {
        Sandbox box;
        box.configure();
        const QString config = box.configFile(QStringLiteral("worker"));
        QVERIFY(QFile::remove(config));
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), config));
        QVERIFY(QDir().mkpath(box.supportDirectory() + QStringLiteral("/worker.log")));
        const QString trace = traceTicks(box);
        QProcess& agent = box.start();

        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")), 15'000);
        QVERIFY(ranTicks(trace, 2));
        QCOMPARE(agent.state(), QProcess::Running);
        QCOMPARE(box.servicePid(QStringLiteral("worker")), 0);
        const qint64 peak = peakResidentBytes(agent.processId());
        qInfo("agent peak resident memory: %lld MB", static_cast<long long>(peak >> 20));
        QVERIFY(peak > 0);
        QVERIFY2(peak < 200 * 1024 * 1024, "the agent read the endless configuration");

        agent.terminate();
        QVERIFY2(agent.waitForFinished(10'000), "SIGTERM went unanswered");
        QCOMPARE(agent.exitCode(), 0);
    }

    // Stale markers that are directories, even non-empty ones, are removed at launch like
    // files; so is a directory where a service's status file belongs, which would otherwise
    // keep the service from reporting.
    void launchRemovesMarkerDirectories() {
        Sandbox box;
        box.configure();
        const QString probation = box.session() + QStringLiteral("/probation");
        const QString drain = box.session() + QStringLiteral("/drain");
        const QString status = box.session() + QStringLiteral("/metrics.json");
        tallowbay::test::writeFile(probation + QStringLiteral("/inside/file"), "stale");
        QVERIFY(QDir().mkpath(drain));
        tallowbay::test::writeFile(status + QStringLiteral("/file"), "stale");
        box.start();

        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(probation) && !QFileInfo::exists(drain),
                                 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")), 15'000);
        QVERIFY(QFileInfo(status).isFile());
        QVERIFY(!QFileInfo::exists(drain));
    }
};

QTEST_GUILESS_MAIN(HardeningFilesTest)
#include "test_hardening_files.moc"
