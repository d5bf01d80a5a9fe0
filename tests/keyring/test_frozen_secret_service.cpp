// The agent while the secret service hangs (gnome-keyring of tests/support/with-keyring,
// stopped with SIGSTOP): a worker start that reads a key, and a save that stores one, give up
// after the key store's deadline; the agent ticks and answers on, and works with the key
// again once the service does.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/key_store.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/libsecret_store.h"
#include "support/agent_harness.h"
#include "support/agent_process_sandbox.h"
#include "support/agent_watch.h"
#include "support/timer_probe.h"

#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// The pid of the process that owns the secret service's name on this test's session bus.
pid_t secretServiceDaemon() {
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                 QStringLiteral("org.freedesktop.secrets")});
    if (!gdbus.waitForFinished(10'000) || gdbus.exitCode() != 0)
        return 0;
    const auto match = QRegularExpression(QStringLiteral("uint32 (\\d+)"))
                           .match(QString::fromUtf8(gdbus.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Stops the daemon; lets it run again when leaving scope, whatever the test did.
class Frozen {
public:
    explicit Frozen(pid_t daemon) : daemon_(daemon) { ok_ = ::kill(daemon_, SIGSTOP) == 0; }
    ~Frozen() { thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    bool ok() const { return ok_; }
    void thaw() {
        if (ok_)
            ::kill(daemon_, SIGCONT);
        ok_ = false;
    }

private:
    pid_t daemon_;
    bool ok_ = false;
};

// The last recorded worker start: its pid and the length of its OpenAI key variable (the
// stand-in records secret-looking values by length only; -1 when the variable is absent).
struct WorkerStart {
    qint64 pid = 0;
    int keyLength = -1;
};
WorkerStart lastWorkerStart(const AgentProcessSandbox& box) {
    const QJsonObject record = readObject(box.record(QStringLiteral("worker")));
    const QJsonValue key =
        record.value(QLatin1String("env")).toObject().value(QLatin1String("TALLOWBAY_OPENAI_KEY"));
    return {record.value(QLatin1String("pid")).toInteger(), key.isDouble() ? key.toInt() : -1};
}

const QString saveFailed = QStringLiteral("保存失败，请检查钥匙串授权和配置目录写入权限。");

} // namespace

class FrozenSecretServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Keys are written to the session's secret service: only ever the private one.
        if (!insidePrivateKeyring())
            QFAIL("run this test through tests/support/with-keyring");
        QVERIFY(secretServiceDaemon() > 0);
    }

    // A real agent whose worker comes and goes, reading its key at each start.
    void workerStartsWhileTheSecretServiceHangs() {
        const QString why = otherAgentRunning();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        LibsecretStore store;
        const QString key = QStringLiteral("sk-frozen-e2e");
        storeProviderKey(store, keychainPrefix, QStringLiteral("openai"), key);

        AgentProcessSandbox box;
        // The worker leaves 2 s after each start and is started again 15 s later.
        box.configure(0, {});
        QJsonObject worker = readObject(box.configFile(QStringLiteral("worker")));
        worker.insert(QStringLiteral("chat_provider"), QStringLiteral("openai"));
        worker.insert(QStringLiteral("openai_keychain"), true);
        worker.insert(QStringLiteral("devkit_exit_after"), 2);
        writeFile(box.configFile(QStringLiteral("worker")), QJsonDocument(worker).toJson());
        const QString trace = box.home() + QStringLiteral("/ticks.log");
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), trace);
        box.setEnvironmentVariable(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                   qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        QProcess& agent = box.start();
        QTRY_COMPARE_WITH_TIMEOUT(lastWorkerStart(box).keyLength, key.size(), 15'000);
        const qint64 firstWorker = lastWorkerStart(box).pid;

        Frozen frozen(secretServiceDaemon());
        QVERIFY(frozen.ok());
        const qint64 from = monotonicMs();
        // The next start finds no key: the lookup was cut off, the worker started without it.
        QTRY_VERIFY_WITH_TIMEOUT(lastWorkerStart(box).pid != firstWorker, 30'000);
        QCOMPARE(lastWorkerStart(box).keyLength, 0);
        QTest::qWait(4'000);
        const qint64 to = monotonicMs();
        const QList<qint64> ticks = tickTimes(trace);
        const qint64 answer = activationAnswerMs(box.activationSocket(), 10'000);
        qInfo("secret service stopped: %d ticks in %lld ms, largest gap between ticks %lld ms, "
              "activation answered in %lld ms",
              ticksWithin(ticks, from, to), static_cast<long long>(to - from),
              static_cast<long long>(largestTickGap(ticks, from, to)),
              static_cast<long long>(answer));
        QVERIFY2(ticksWithin(ticks, from, to) >= (to - from) / 4'000, "the ticks stalled");
        QVERIFY2(answer >= 0, "the main thread did not answer");
        QCOMPARE(agent.state(), QProcess::Running);

        // Running again, the service hands the key to the next start. The service first works
        // through the requests that queued up while it was stopped: on a busy machine a start
        // right after the thaw can still be cut off, so the start that counts is the first one
        // after the service answers this process again.
        frozen.thaw();
        QTRY_VERIFY_WITH_TIMEOUT(
            providerKey(store, keychainPrefix, QStringLiteral("openai")) == key, 20'000);
        const qint64 answeringWorker = lastWorkerStart(box).pid;
        QTRY_VERIFY_WITH_TIMEOUT(lastWorkerStart(box).pid != answeringWorker, 30'000);
        QCOMPARE(lastWorkerStart(box).keyLength, key.size());
    }

    // A save stores the typed key on the main thread: with the service stopped it fails after
    // the deadline, says so, and leaves the configuration as it was.
    void saveWhileTheSecretServiceHangs() {
        // The agent over the session's real secret service.
        BasicAgentHarness<LibsecretStore> h;
        AppDelegate& agent = *h.agent;
        LibsecretStore& store = h.secrets;
        makeDirectories(sessionDirectory());
        const QString file = agent.config(Service::worker);
        writeFile(file, QJsonDocument(QJsonObject{{"worker_token", QString(40, QChar('w'))},
                                                  {"chat_provider", "deepseek"},
                                                  {"devkit_exit_after", 0},
                                                  {"devkit_no_status", true}})
                            .toJson());
        const QByteArray before = readFile(file);
        agent.settings();
        agent.keyField->setText(QStringLiteral("sk-typed-while-frozen"));

        // How often, and how regularly, a 100 ms timer of the main thread runs.
        TimerProbe probe;

        Frozen frozen(secretServiceDaemon());
        QVERIFY(frozen.ok());
        const qint64 clicked = monotonicMs();
        QTest::mouseClick(agent.window->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(agent.note->text(), saveFailed, 20'000);
        const qint64 failedAfter = monotonicMs() - clicked;
        QTest::qWait(500);
        qInfo("save with the secret service stopped failed after %lld ms; largest gap of a "
              "100 ms timer %lld ms",
              static_cast<long long>(failedAfter), static_cast<long long>(probe.largestGapMs()));
        QCOMPARE(readFile(file), before);
        QVERIFY(!agent.draining);
        QVERIFY(monotonicMs() - probe.lastRunMs() < 1'000); // the event loop runs again

        frozen.thaw();
        QCOMPARE(providerKey(store, keychainPrefix, QStringLiteral("deepseek")), std::nullopt);
    }
};

QTEST_MAIN(FrozenSecretServiceTest)
#include "test_frozen_secret_service.moc"
