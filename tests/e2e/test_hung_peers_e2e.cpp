// The real agent keeps supervising and answering while a peer hangs: a console that accepts
// connections and never answers, and a service that never drains. Ticks are read from the
// agent's tick trace; the activation socket shows that its main thread still answers. The
// largest stretch without a tick is printed for each case.
#include "core/app_delegate.h"
#include "support/agent_harness.h"
#include "support/agent_watch.h"
#include "support/service_sandbox.h"
#include "support/stand_in_console.h"
#include "support/timer_probe.h"
#include "support/update_scenario.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The development origin's port, where a console that takes connections and says nothing
// listens: no TLS handshake, no answer, never a close of its own.
class SilentConsole : public QObject {
public:
    bool listen() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connections_.push_back({monotonicMs(), -1});
                const size_t index = connections_.size() - 1;
                connect(socket, &QTcpSocket::disconnected, this,
                        [this, index] { connections_[index].closedAt = monotonicMs(); });
            }
        });
        return server_.listen(QHostAddress::Any, 8443);
    }

    struct Connection {
        qint64 acceptedAt;
        qint64 closedAt; // by the agent; -1 while open
    };
    const std::vector<Connection>& connections() const { return connections_; }

private:
    // In this order: the server goes first, and its sockets' last signals still find the
    // list of connections.
    std::vector<Connection> connections_;
    QTcpServer server_;
};

QString traceOf(const AgentProcessSandbox& box) {
    return box.home() + QStringLiteral("/ticks.log");
}

// Ticks and the activation answer over [from, to]: at least one tick per 2-second period
// must have run but for a little slack, and the main thread must answer within a period.
void verifyResponsive(const AgentProcessSandbox& box, qint64 from, qint64 to, const char* what) {
    const QList<qint64> ticks = tickTimes(traceOf(box));
    const int count = ticksWithin(ticks, from, to);
    const qint64 gap = largestTickGap(ticks, from, to);
    const qint64 answer = activationAnswerMs(box.activationSocket(), 5'000);
    qInfo("%s: %d ticks in %lld ms, largest gap between ticks %lld ms, activation answered in "
          "%lld ms",
          what, count, static_cast<long long>(to - from), static_cast<long long>(gap),
          static_cast<long long>(answer));
    QVERIFY2(count >= (to - from) / 2'000 - 2, "the supervision ticks stalled");
    QVERIFY2(answer >= 0 && answer < 2'000, "the main thread did not answer");
}

} // namespace

class HungPeersEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const QString why = otherAgentRunning();
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // The first update check meets a console that never answers: the agent ticks on and
    // answers through the request's 30-second time-out and beyond. (That the check then
    // fails is seen in silentConsoleFailsTheUpdateCheck; the agent process shows nothing of
    // it outside.)
    void silentConsoleKeepsTheAgentTicking() {
        SilentConsole console;
        QVERIFY(console.listen());
        AgentProcessSandbox box;
        box.configure();
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), traceOf(box));
        box.start();
        QTRY_VERIFY_WITH_TIMEOUT(!console.connections().empty(), 20'000);
        const qint64 accepted = console.connections().front().acceptedAt;
        QTest::qWait(36'000);
        for (const SilentConsole::Connection& c : console.connections()) {
            const QString closed =
                c.closedAt < 0
                    ? QStringLiteral("still open")
                    : QStringLiteral("closed by the agent at +%1 ms").arg(c.closedAt - accepted);
            qInfo("connection accepted at +%lld ms, %s",
                  static_cast<long long>(c.acceptedAt - accepted), qPrintable(closed));
        }
        verifyResponsive(box, accepted, monotonicMs(), "update check against a silent console");
        QVERIFY(box.bothReport());
    }

    // The same check inside this process, where its outcome can be seen: the update line
    // reports the check unavailable once the request is given up, and the main thread runs
    // on meanwhile.
    void silentConsoleFailsTheUpdateCheck() {
        SilentConsole console;
        QVERIFY(console.listen());
        AgentHarness h;
        // How often, and how regularly, a 100 ms timer of the main thread runs.
        TimerProbe probe;

        const qint64 asked = monotonicMs();
        h.agent->checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(h.agent->updateLine->text(),
                                  QStringLiteral("更新检查暂不可用，将自动重试"), 90'000);
        const qint64 took = monotonicMs() - asked;
        qInfo("update check against a silent console failed after %lld ms; a 100 ms timer ran "
              "%d times, largest gap %lld ms",
              static_cast<long long>(took), probe.runs(),
              static_cast<long long>(probe.largestGapMs()));
        QVERIFY(!console.connections().empty());
        QVERIFY2(probe.runs() >= took / 200, "the main thread stalled");
        QVERIFY(!h.agent->checking);
    }

    // A quit while the update check hangs drains and ends the agent without waiting for the
    // request's time-out.
    void quitWhileTheUpdateCheckHangs() {
        SilentConsole console;
        QVERIFY(console.listen());
        AgentProcessSandbox box;
        box.configure();
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), traceOf(box));
        QProcess& agent = box.start();
        QTRY_VERIFY_WITH_TIMEOUT(!console.connections().empty(), 20'000);
        QTest::qWait(1'000);
        QCOMPARE(console.connections().front().closedAt, -1); // still hanging

        const qint64 asked = monotonicMs();
        QCOMPARE(::kill(static_cast<pid_t>(agent.processId()), SIGTERM), 0);
        QVERIFY(agent.waitForFinished(15'000));
        qInfo("quit during a hanging update check took %lld ms",
              static_cast<long long>(monotonicMs() - asked));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
    }

    // Pairing with a console that never answers fails after its request time-out, and the
    // main thread runs on meanwhile. (The agent object lives in this process here: the
    // settings window's pair button cannot be pressed in another one.)
    void silentConsoleTimesPairingOut() {
        SilentConsole console;
        QVERIFY(console.listen());
        ServiceSandbox box;
        QLineEdit password;
        QLabel note;
        box.agent().password = &password;
        box.agent().note = &note;
        password.setText(QStringLiteral("any-admin-password"));

        // How often, and how regularly, a 100 ms timer of the main thread runs.
        TimerProbe probe;

        const qint64 asked = monotonicMs();
        box.agent().pair();
        const QString failed =
            QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");
        QTRY_COMPARE_WITH_TIMEOUT(note.text(), failed, 120'000);
        const qint64 took = monotonicMs() - asked;
        qInfo("pairing with a silent console failed after %lld ms; a 100 ms timer ran %d times, "
              "largest gap %lld ms",
              static_cast<long long>(took), probe.runs(),
              static_cast<long long>(probe.largestGapMs()));
        QVERIFY(!console.connections().empty());
        QVERIFY2(probe.runs() >= took / 200, "the main thread stalled");
        QVERIFY(!QFileInfo::exists(box.agent().config(Service::metrics)));
        QVERIFY(!QFileInfo::exists(box.agent().config(Service::worker)));
    }

    // A worker that ignores the drain keeps a quit or a staged update waiting for ever; the
    // agent meanwhile ticks and answers, and neither quits nor hands over.
    void serviceThatNeverDrains_data() {
        QTest::addColumn<bool>("update"); // the drain of a staged update, else of a quit
        QTest::newRow("quit") << false;
        QTest::newRow("staged update") << true;
    }
    void serviceThatNeverDrains() {
        QFETCH(bool, update);
        std::unique_ptr<StandInConsole> console;
        if (update) {
            QString why;
            console = consolePublishingNextVersion(&why);
            QVERIFY2(console, qPrintable(why));
        }
        UpdateScenario scenario;
        AgentProcessSandbox& box = scenario.box;
        steer(box, QStringLiteral("worker"), {{"devkit_ignore_drain", true}});
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), traceOf(box));
        QProcess& agent = scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 15'000);
        const qint64 metrics = box.servicePid(QStringLiteral("metrics"));
        const qint64 worker = box.servicePid(QStringLiteral("worker"));
        const QString drainFile = box.session() + QStringLiteral("/drain");

        if (update)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(drainFile), 40'000); // staged
        else
            QCOMPARE(::kill(static_cast<pid_t>(agent.processId()), SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(drainFile) && !processAlive(metrics), 15'000);
        const qint64 from = monotonicMs();
        QTest::qWait(20'000);
        verifyResponsive(box, from, monotonicMs(),
                         update ? "staged update, worker never drains"
                                : "quit, worker never drains");

        // Still draining: the worker runs, the agent neither quit nor handed over.
        QVERIFY(processAlive(worker));
        QCOMPARE(agent.state(), QProcess::Running);
        QVERIFY(QFileInfo::exists(drainFile));
        QVERIFY(!QFileInfo::exists(scenario.supportFile("update-attempt.json")));
        QCOMPARE(versionOf(scenario.installed), QStringLiteral("2.4.4"));
    }
};

QTEST_MAIN(HungPeersEndToEndTest)
#include "test_hung_peers_e2e.moc"
