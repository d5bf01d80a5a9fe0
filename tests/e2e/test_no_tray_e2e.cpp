// The real agent on an X desktop without a tray: a virtual X server with a real window manager
// (openbox) and no tray host. The status window comes after the wait for a tray host, closing
// it leaves the agent and its services running, a later launch shows it again, and Ctrl+Q
// typed into it drains and quits. A tray host that comes later (trayer) takes over.
#include "support/agent_process_sandbox.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

using namespace tallowbay::test;

namespace {

// A virtual X server of its own with openbox as its window manager, and the X tools run
// against it; stopped with the object.
class VirtualDesktop {
public:
    // Empty when it runs; otherwise why not.
    QString start() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool",
                                 "/usr/bin/wmctrl", "/usr/bin/trayer"})
            if (!QFileInfo::exists(QLatin1String(tool)))
                return QStringLiteral("%1 is needed (scripts/bootstrap)").arg(tool);
        server_.start(QStringLiteral("/usr/bin/Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1024x768x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(10'000))
            return QStringLiteral("Xvfb did not start");
        QElapsedTimer clock;
        clock.start();
        while (!server_.canReadLine() && clock.elapsed() < 20'000 &&
               server_.state() == QProcess::Running)
            server_.waitForReadyRead(500);
        if (!server_.canReadLine())
            return QStringLiteral("Xvfb did not start");
        name_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
        windowManager_.setProcessEnvironment(environment());
        windowManager_.start(QStringLiteral("/usr/bin/openbox"), {});
        if (!windowManager_.waitForStarted(10'000))
            return QStringLiteral("openbox did not start");
        // The window manager is up once it answers for the desktop.
        clock.restart();
        while (!run(QStringLiteral("/usr/bin/wmctrl"), {QStringLiteral("-m")}) &&
               clock.elapsed() < 20'000)
            QTest::qWait(100);
        return run(QStringLiteral("/usr/bin/wmctrl"), {QStringLiteral("-m")})
                   ? QString()
                   : QStringLiteral("openbox did not start");
    }
    ~VirtualDesktop() {
        for (QProcess* process : {&tray_, &windowManager_, &server_}) {
            process->terminate();
            process->waitForFinished(5'000);
        }
    }
    QString name() const { return name_; }

    // A tray host (trayer, an XEmbed tray manager) along the top edge.
    bool startTray() {
        tray_.setProcessEnvironment(environment());
        tray_.start(QStringLiteral("/usr/bin/trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                     QStringLiteral("right"), QStringLiteral("--widthtype"),
                     QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24"),
                     QStringLiteral("--SetDockType"), QStringLiteral("true")});
        return tray_.waitForStarted(10'000);
    }

    // Runs an X tool on this display; its standard output, or nothing when it failed.
    std::optional<QString> run(const QString& tool, const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(tool, arguments);
        if (!process.waitForFinished(20'000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The shown windows whose title is exactly title.
    QStringList shownWindows(const QString& title) const {
        const auto found = run(
            QStringLiteral("/usr/bin/xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
        return found ? found->split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
    }

private:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name_);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return env;
    }

    QProcess server_;
    QProcess windowManager_;
    QProcess tray_;
    QString name_;
};

const QString windowTitle = QStringLiteral("Tallowbay");

// How many times the agent's diagnostic log holds line.
int logged(const AgentProcessSandbox& box, const char* line) {
    return int(readFile(box.supportDirectory() + QStringLiteral("/Tallowbay.log"))
                   .count(QByteArray(line)));
}

// A second launch of the application, which hands its activation to the running agent and
// leaves with 0; then the running agent has logged what the activation brought forward.
void launchAgain(AgentProcessSandbox& box, const char* outcome) {
    QProcess& second = box.start();
    QVERIFY2(second.waitForFinished(30'000), "the second copy stayed");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(logged(box, outcome), 1, 15'000);
}

} // namespace

class NoTrayEndToEndTest : public QObject {
    Q_OBJECT

    VirtualDesktop desktop;

    // A paired agent on the virtual desktop, both services running.
    QProcess& startAgent(AgentProcessSandbox& box) {
        box.configure();
        box.setEnvironmentVariable(QStringLiteral("DISPLAY"), desktop.name());
        box.setEnvironmentVariable(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return box.start();
    }

private slots:
    void initTestCase() {
        const QString other = otherAgentRunning();
        if (!other.isEmpty())
            QSKIP(qPrintable(other));
        if (const QString why = desktop.start(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void statusWindowStandsInForTheTray() {
        AgentProcessSandbox box;
        QElapsedTimer sinceLaunch;
        sinceLaunch.start();
        QProcess& agent = startAgent(box);
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.shownWindows(windowTitle).isEmpty(), 90'000);
        qInfo("the status window appeared %lld ms after launch", sinceLaunch.elapsed());
        QCOMPARE(logged(box, "no tray host came: the status window shows"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 30'000);

        // Closed through the window manager: hidden, and the agent and its services run on.
        QVERIFY(desktop.run(QStringLiteral("/usr/bin/wmctrl"),
                            {QStringLiteral("-F"), QStringLiteral("-c"), windowTitle}));
        QTRY_VERIFY_WITH_TIMEOUT(desktop.shownWindows(windowTitle).isEmpty(), 15'000);
        QCOMPARE(agent.state(), QProcess::Running);
        const qint64 worker = box.servicePid(QStringLiteral("worker"));
        QVERIFY(processAlive(worker));

        // A later launch shows it again.
        launchAgain(box, "a later launch brings the status window forward");
        QTRY_COMPARE_WITH_TIMEOUT(desktop.shownWindows(windowTitle).size(), 1, 15'000);
        QCOMPARE(agent.state(), QProcess::Running);
        QVERIFY(box.bothReport());

        // Ctrl+Q typed into it: the drain, then the agent leaves with 0.
        const QString window = desktop.shownWindows(windowTitle).constFirst();
        QVERIFY(desktop.run(QStringLiteral("/usr/bin/xdotool"),
                            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}));
        QVERIFY(desktop.run(
            QStringLiteral("/usr/bin/xdotool"),
            {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+q")}));
        QVERIFY2(agent.waitForFinished(60'000), "the agent did not leave after Ctrl+Q");
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(QFileInfo::exists(box.session() + QStringLiteral("/drain")));
        QVERIFY(!processAlive(worker));
        QVERIFY(!processAlive(box.servicePid(QStringLiteral("metrics"))));
    }

    // A tray host that comes after the window: the status item appears, and a later launch
    // raises the open windows again instead of showing the closed status window.
    void trayComingLaterTakesOver() {
        AgentProcessSandbox box;
        QProcess& agent = startAgent(box);
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.shownWindows(windowTitle).isEmpty(), 90'000);
        QVERIFY(desktop.startTray());
        QTRY_COMPARE_WITH_TIMEOUT(logged(box, "a tray host is there: the status item shows"), 1,
                                  30'000);
        QVERIFY(desktop.run(QStringLiteral("/usr/bin/wmctrl"),
                            {QStringLiteral("-F"), QStringLiteral("-c"), windowTitle}));
        QTRY_VERIFY_WITH_TIMEOUT(desktop.shownWindows(windowTitle).isEmpty(), 15'000);

        launchAgain(box, "a later launch brings the open windows forward");
        // The status window stays closed.
        QVERIFY(desktop.shownWindows(windowTitle).isEmpty());
        QCOMPARE(agent.state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(NoTrayEndToEndTest)
#include "test_no_tray_e2e.moc"
