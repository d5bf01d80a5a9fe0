// The real agent asked to quit while background work runs: it leaves within seconds instead
// of waiting for that work, and nothing the work started is left running.
#include "app/built_constants.h"
#include "support/agent_process_sandbox.h"
#include "support/fixture_bundles.h"
#include "support/process_table.h"
#include "support/stand_in_console.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>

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

// A virtual X server of its own for the agent's settings window; stopped with the object.
class VirtualDisplay {
public:
    // Empty when it runs; otherwise why not.
    QString start() {
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/Xvfb")) ||
            !QFileInfo::exists(QStringLiteral("/usr/bin/xdotool")))
            return QStringLiteral("Xvfb and xdotool are needed");
        // It picks a free display and writes its number to standard output.
        server_.start(QStringLiteral("/usr/bin/Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1024x800x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(10'000))
            return QStringLiteral("Xvfb did not start");
        QElapsedTimer clock;
        clock.start();
        while (!server_.canReadLine() && clock.elapsed() < 15'000 &&
               server_.state() == QProcess::Running)
            server_.waitForReadyRead(500);
        if (!server_.canReadLine())
            return QStringLiteral("Xvfb did not start");
        name_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
        return {};
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(5'000);
    }
    QString name() const { return name_; }

    // Runs xdotool on this display; its standard output, or nothing when it failed.
    std::optional<QString> xdotool(const QStringList& arguments) const {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name_);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("/usr/bin/xdotool"), arguments);
        if (!tool.waitForFinished(20'000) || tool.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

private:
    QProcess server_;
    QString name_;
};

// Only the worker's configuration, so that the settings window opens at launch: a paired Mac
// with a DeepSeek key on record (the save before the connection test passes), and a worker
// whose test answer never comes.
void writeHangingTestConfiguration(const AgentProcessSandbox& box) {
    const QString workerConfig = box.configFile(QStringLiteral("worker"));
    QDir().mkpath(QFileInfo(workerConfig).path());
    QFile::remove(box.configFile(QStringLiteral("metrics")));
    QFile file(workerConfig);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the worker's configuration");
    file.write(QJsonDocument(QJsonObject{{"endpoint", "https://127.0.0.1:9"},
                                         {"worker_token", QString(40, QChar('w'))},
                                         {"mode", "workspace-write"},
                                         {"chat_provider", "deepseek"},
                                         {"deepseek_model", "deepseek-chat"},
                                         {"deepseek_keychain", true},
                                         {"devkit_status_interval", 1},
                                         {"devkit_test_delay", 100000}})
                   .toJson());
}

// Once the agent's worker reports, presses the connection test button of its settings window
// and gives the pid of the test's worker process.
void pressTestButton(const AgentProcessSandbox& box, const VirtualDisplay& display, qint64* test) {
    QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("worker")), 15'000);
    const QString window = display
                               .xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                         QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                         QStringLiteral("语音与工具设置")})
                               .value_or(QString())
                               .section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(!window.isEmpty(), "the settings window did not show");
    // The test button: 250 × 32 at (230, 526) in the window's fixed layout.
    QVERIFY(display.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                             QStringLiteral("355"), QStringLiteral("542"), QStringLiteral("click"),
                             QStringLiteral("1")}));
    const QStringList testCommand{QStringLiteral("--config"),
                                  box.configFile(QStringLiteral("worker")),
                                  QStringLiteral("--test-provider")};
    QTRY_VERIFY_WITH_TIMEOUT(!processesWithArguments(testCommand).isEmpty(), 15'000);
    *test = processesWithArguments(testCommand).constFirst();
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
        makeBundle(release, builtConstants().bundleIdentifier,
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

    // The settings window's connection test, with a worker that holds its answer back far
    // beyond the test's bound of two minutes (the agent would wait for it).
    void terminationWhileAProviderTestHangs() {
        const QString other = otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
        VirtualDisplay display;
        if (const QString why = display.start(); !why.isEmpty())
            QSKIP(qPrintable(why));
        AgentProcessSandbox box;
        writeHangingTestConfiguration(box);
        box.setEnvironmentVariable(QStringLiteral("DISPLAY"), display.name());
        box.setEnvironmentVariable(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

        QProcess& agent = box.start();
        qint64 test = 0;
        pressTestButton(box, display, &test);
        if (QTest::currentTestFailed())
            return;

        const qint64 took = terminate(agent);
        qInfo("the agent left %lld ms after SIGTERM", took);
        QVERIFY2(took >= 0 && took < 15'000, "the agent waited for the provider test");
        QVERIFY2(goneWithItsGroup(test), "the provider test outlived the agent");
    }

    // An update staged while the connection test hangs: the agent hands over and leaves at
    // once, so the updater, which waits a minute at most for it, installs the new version.
    void handOverWhileAProviderTestHangs() {
        VirtualDisplay display;
        if (const QString why = display.start(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QString why;
        const std::unique_ptr<StandInConsole> console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
        UpdateScenario scenario;
        AgentProcessSandbox& box = scenario.box;
        const auto cleanup = qScopeGuard([&box] { box.stopEverythingInside(5'000); });
        writeHangingTestConfiguration(box);
        box.setEnvironmentVariable(QStringLiteral("DISPLAY"), display.name());
        box.setEnvironmentVariable(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

        QProcess& agent = scenario.startInstalled();
        const qint64 old = agent.processId();
        qint64 test = 0;
        pressTestButton(box, display, &test);
        if (QTest::currentTestFailed())
            return;

        // The first check comes 10 s after launch; staging, the drain and the hand-over
        // follow within seconds, while the test still has two minutes to go.
        QTRY_VERIFY2_WITH_TIMEOUT(agent.state() == QProcess::NotRunning, "the agent stayed",
                                  60'000);
        QVERIFY2(goneWithItsGroup(test), "the provider test outlived the agent");
        QTRY_COMPARE_WITH_TIMEOUT(versionOf(scenario.installed), QStringLiteral("2.4.5"), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(agentRunningFrom(scenario.installed) != 0, 30'000);
        QVERIFY(agentRunningFrom(scenario.installed) != old);
    }
};

QTEST_GUILESS_MAIN(QuitEndToEndTest)
#include "test_quit_e2e.moc"
