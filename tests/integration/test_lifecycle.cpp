// The launch sequence, the termination decision and the menu's own actions, against a
// temporary HOME with fakes only where the desktop or the process table is touched.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/process_control.h"
#include "support/agent_harness.h"
#include "support/private_mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace tallowbay;

Q_DECLARE_METATYPE(tallowbay::ProcessControl::InstanceClaim)
using tallowbay::test::AgentHarness;
using tallowbay::test::mountScratch;
using tallowbay::test::permissionBits;
using tallowbay::test::ScopedMount;
using tallowbay::test::writeFile;

namespace {

const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");
const QString directoryAlert = QStringLiteral("无法建立本机配置目录。请检查用户目录的写入权限。");
const QString loginAlert = QStringLiteral(
    "无法更改登录启动。请将 App 放到‘应用程序’，再到系统设置 → 通用 → 登录项检查授权。");

QString inSession(const char* name) {
    return joinPath(sessionDirectory(), QLatin1String(name));
}

// Both services configured, but held back by their retry time so that no real service
// starts: the launch sequence is what these tests look at.
void configureWithoutStarting(AgentHarness& h) {
    writeFile(h.agent->config(Service::metrics), "{}");
    writeFile(h.agent->config(Service::worker), "{}");
    for (const Service service : allServices)
        h.agent->retryAt[service] = h.clock.now() + 1e9;
}

// A stand-in service: runs until the drain file appears, as the real ones do, and then until
// the file release appears too, so that the test decides when its current task is finished.
std::unique_ptr<ChildProcess> drainAwareProcess(AppDelegate& agent, const QString& release) {
    ChildProcess::Launch launch;
    launch.program = QStringLiteral("/bin/sh");
    launch.arguments = {
        QStringLiteral("-c"),
        QStringLiteral("while [ ! -e \"$1\" ] || [ ! -e \"$2\" ]; do sleep 0.05; done"),
        QStringLiteral("sh"), joinPath(agent.session, QStringLiteral("drain")), release};
    launch.environment = {QStringLiteral("PATH=/usr/bin:/bin")};
    return ChildProcess::start(launch);
}

} // namespace

class LifecycleTest : public QObject {
    Q_OBJECT

private slots:
    void probationMarker_data() {
        QTest::addColumn<QByteArray>("receipt"); // empty: no receipt file
        QTest::addColumn<bool>("leftover");      // a marker left by an earlier run
        QTest::addColumn<bool>("expected");
        const QByteArray same =
            "{\"version\":\"" + builtConstants().version.toUtf8() + "\",\"nonce\":\"n\"}";
        QTest::newRow("this version") << same << false << true;
        QTest::newRow("this version, marker left") << same << true << true;
        QTest::newRow("other version") << QByteArray("{\"version\":\"2.4.3\"}") << true << false;
        QTest::newRow("version not a string") << QByteArray("{\"version\":244}") << true << false;
        QTest::newRow("version in a list")
            << QByteArray("{\"version\":[\"2.4.4\"]}") << true << false;
        QTest::newRow("malformed receipt") << QByteArray("{\"version\":\"2.4.4\"") << true << false;
        QTest::newRow("no receipt") << QByteArray() << true << false;
    }
    void probationMarker() {
        QFETCH(QByteArray, receipt);
        QFETCH(bool, leftover);
        QFETCH(bool, expected);
        AgentHarness h;
        configureWithoutStarting(h);
        if (!receipt.isEmpty())
            writeFile(handOverReceiptPath(), receipt);
        if (leftover)
            writeFile(inSession("probation"), "stale");
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(QFileInfo::exists(inSession("probation")), expected);
        QCOMPARE(h.agent->probation, expected); // only then does a tick read the receipt
        if (expected)
            QCOMPARE(QFileInfo(inSession("probation")).size(), 0);
        QVERIFY(h.desktop.alerts.isEmpty());
    }

    void launchPreparesTheSession() {
        AgentHarness h;
        configureWithoutStarting(h);
        writeFile(inSession("drain"), "");
        writeFile(inSession("metrics.json"), "{\"at\":1,\"busy\":true}");
        writeFile(inSession("worker.json"), "{\"at\":1}");
        writeFile(inSession("other.json"), "{}");

        h.agent->applicationDidFinishLaunching();

        QVERIFY(!QFileInfo::exists(inSession("drain")));
        QVERIFY(!QFileInfo::exists(inSession("metrics.json")));
        QVERIFY(!QFileInfo::exists(inSession("worker.json")));
        QVERIFY(QFileInfo::exists(inSession("other.json"))); // only the services' own files
        QVERIFY(h.desktop.alerts.isEmpty());
        QVERIFY(h.desktop.activated.isEmpty());
        QCOMPARE(h.desktop.terminateRequests, 0);
        QVERIFY(h.agent->item);
        QVERIFY(h.agent->item->contextMenu());
        // Configured: no settings window.
        QVERIFY(!h.agent->window);
    }

    void sessionDirectoryIsCreatedPrivate() {
        AgentHarness h;
        configureWithoutStarting(h);
        QVERIFY(!QFileInfo::exists(sessionDirectory()));
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(permissionBits(sessionDirectory()), 0700);
        QCOMPARE(permissionBits(supportDirectory()), 0700);
    }

    void settingsWindowOpensUntilConfigured_data() {
        QTest::addColumn<bool>("metrics");
        QTest::addColumn<bool>("worker");
        QTest::addColumn<bool>("opens");
        QTest::newRow("neither") << false << false << true;
        QTest::newRow("metrics only") << true << false << true;
        QTest::newRow("worker only") << false << true << true;
        QTest::newRow("both") << true << true << false;
    }
    void settingsWindowOpensUntilConfigured() {
        QFETCH(bool, metrics);
        QFETCH(bool, worker);
        QFETCH(bool, opens);
        AgentHarness h;
        configureWithoutStarting(h);
        if (!metrics)
            QFile::remove(h.agent->config(Service::metrics));
        if (!worker)
            QFile::remove(h.agent->config(Service::worker));
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(h.agent->window && h.agent->window->isVisible(), opens);
    }

    void anotherCopyIsBroughtForward_data() {
        using Claim = ProcessControl::InstanceClaim;
        QTest::addColumn<Claim>("claim");
        QTest::addColumn<QList<qint64>>("copies");
        QTest::addColumn<bool>("leaves");
        QTest::addColumn<qint64>("activated");
        // Without the claim, the list of running copies decides.
        QTest::newRow("only this one")
            << Claim::unavailable << QList<qint64>{4242} << false << qint64(0);
        QTest::newRow("none listed") << Claim::unavailable << QList<qint64>{} << false << qint64(0);
        QTest::newRow("other first")
            << Claim::unavailable << QList<qint64>{100, 4242, 300} << true << qint64(100);
        QTest::newRow("this one first")
            << Claim::unavailable << QList<qint64>{4242, 300, 100} << true << qint64(300);
        // The claim decides between copies: the holder stays whatever the list shows (the
        // others are on their way out), the others leave even before they are listed.
        QTest::newRow("claimed, others listed")
            << Claim::claimed << QList<qint64>{100, 4242} << false << qint64(0);
        QTest::newRow("held elsewhere, listed")
            << Claim::heldElsewhere << QList<qint64>{4242, 300} << true << qint64(300);
        QTest::newRow("held elsewhere, not yet listed")
            << Claim::heldElsewhere << QList<qint64>{4242} << true << qint64(0);
    }
    void anotherCopyIsBroughtForward() {
        QFETCH(ProcessControl::InstanceClaim, claim);
        QFETCH(QList<qint64>, copies);
        QFETCH(bool, leaves);
        QFETCH(qint64, activated);
        AgentHarness h;
        h.processes.pid = 4242;
        h.processes.claim = claim;
        h.processes.copies = copies;
        writeFile(inSession("drain"), "");
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(h.processes.claims, 1);
        if (!leaves) {
            QVERIFY(h.desktop.activated.isEmpty());
            QCOMPARE(h.desktop.terminateRequests, 0);
            QVERIFY(h.agent->item);
            return;
        }
        QCOMPARE(h.desktop.activated, QList<qint64>{activated});
        QCOMPARE(h.desktop.terminateRequests, 1);
        // Nothing else of the launch happened.
        QVERIFY(!h.agent->item);
        QVERIFY(!h.agent->timer);
        QVERIFY(!h.agent->window);
        QVERIFY(QFileInfo::exists(inSession("drain")));
        QVERIFY(h.desktop.alerts.isEmpty());
        QCOMPARE(h.agent->statusLine->text(), QStringLiteral("启动中…"));
    }

    // The session directory cannot be created (a file stands where a folder must be): the
    // alert is shown, and the agent still builds its menu, supervises and schedules checks.
    void unusableSessionDirectoryStillRuns() {
        AgentHarness h;
        writeFile(supportDirectory(), "a file, not a folder");
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(h.desktop.alerts, QStringList{directoryAlert});
        QVERIFY(h.agent->item);
        QVERIFY(h.agent->item->contextMenu());
        QVERIFY(h.agent->timer && h.agent->timer->isActive());
        // The launch's own supervision step ran.
        QCOMPARE(h.agent->statusLine->text(), QStringLiteral("采集未配置 · 任务未配置"));
        // Not configured: the settings window opened after it.
        QVERIFY(h.agent->window && h.agent->window->isVisible());
    }

    // A termination request answered while the launch alert shows (its event loop runs
    // signals and requests) is granted, and the launch ends there: no status item, no
    // timer, no service started, even though both are configured and due.
    void terminationUnderLaunchAlert() {
        AgentHarness h;
        writeFile(h.agent->config(Service::metrics), "{}");
        writeFile(h.agent->config(Service::worker), "{}");
        writeFile(sessionDirectory(), "a file, not a folder");
        bool granted = false;
        h.desktop.onAlert = [&] { granted = h.agent->applicationShouldTerminate(); };
        h.agent->applicationDidFinishLaunching();
        QVERIFY(granted);
        QVERIFY(!h.agent->item);
        QVERIFY(!h.agent->timer);
        QVERIFY(h.agent->processes.empty());
        // A supervision step that still arrives (a timer already queued) starts nothing.
        h.agent->tick();
        QVERIFY(h.agent->processes.empty());
        QVERIFY(!QFileInfo::exists(logFilePath(Service::metrics)));
    }

    // The probation marker cannot be written (a mount point is in its place, a folder that no
    // removal can clear): the alert is shown, the stale status files stay (that step is
    // skipped) and the launch goes on.
    void unwritableProbationMarker() {
        AgentHarness h;
        configureWithoutStarting(h);
        writeFile(handOverReceiptPath(),
                  "{\"version\":\"" + builtConstants().version.toUtf8() + "\"}");
        QVERIFY(QDir().mkpath(inSession("probation")));
        if (const QString reason = mountScratch(inSession("probation")); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        const ScopedMount mount(inSession("probation"));
        writeFile(inSession("metrics.json"), "{}");
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(h.desktop.alerts, QStringList{directoryAlert});
        QVERIFY(QFileInfo::exists(inSession("metrics.json")));
        QVERIFY(h.agent->item);
        QVERIFY(h.agent->timer && h.agent->timer->isActive());
    }

    void timersAreScheduled() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        struct Expected {
            const char* name;
            int interval;
            bool repeats;
        };
        for (const Expected& e :
             {Expected{"tickTimer", 2'000, true}, Expected{"firstUpdateCheckTimer", 10'000, false},
              Expected{"updateCheckTimer", 1'800'000, true}}) {
            auto* timer = h.find<QTimer>(e.name);
            QVERIFY2(timer, e.name);
            QVERIFY(timer->isActive());
            QCOMPARE(timer->interval(), e.interval);
            QCOMPARE(timer->isSingleShot(), !e.repeats);
        }
        QCOMPARE(h.find<QTimer>("tickTimer"), h.agent->timer);
    }

    // A firing runs the step within the firing itself, with no second pass of the event loop.
    void timerFiringRunsTheStep() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        h.agent->statusLine->setText(QStringLiteral("marker"));
        QVERIFY(QMetaObject::invokeMethod(h.agent->timer, "timeout"));
        QCOMPARE(h.agent->statusLine->text(), QStringLiteral("采集等待重连 · 任务等待重连"));
    }

    void loginCheckMarkAtLaunch_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("checked");
        QTest::newRow("not registered") << int(Desktop::LoginItemStatus::notRegistered) << false;
        QTest::newRow("enabled") << int(Desktop::LoginItemStatus::enabled) << true;
        QTest::newRow("requires approval")
            << int(Desktop::LoginItemStatus::requiresApproval) << false;
        QTest::newRow("not found") << int(Desktop::LoginItemStatus::notFound) << false;
    }
    void loginCheckMarkAtLaunch() {
        QFETCH(int, status);
        QFETCH(bool, checked);
        AgentHarness h;
        configureWithoutStarting(h);
        h.desktop.loginStatus = Desktop::LoginItemStatus(status);
        h.agent->applicationDidFinishLaunching();
        QCOMPARE(h.find("toggleLoginAction")->isChecked(), checked);
    }

    void toggleLogin_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("registers");
        QTest::addColumn<int>("unregisters");
        QTest::addColumn<bool>("checkedAfter");
        const int enabled = int(Desktop::LoginItemStatus::enabled);
        const int approval = int(Desktop::LoginItemStatus::requiresApproval);
        const int none = int(Desktop::LoginItemStatus::notRegistered);
        QTest::newRow("enabled: unregisters") << enabled << false << 0 << 1 << false;
        QTest::newRow("not registered: registers") << none << false << 1 << 0 << true;
        QTest::newRow("requires approval: registers") << approval << false << 1 << 0 << true;
        QTest::newRow("unregister fails") << enabled << true << 0 << 1 << true;
        QTest::newRow("register fails") << none << true << 1 << 0 << false;
    }
    void toggleLogin() {
        QFETCH(int, status);
        QFETCH(bool, fails);
        QFETCH(int, registers);
        QFETCH(int, unregisters);
        QFETCH(bool, checkedAfter);
        AgentHarness h;
        configureWithoutStarting(h);
        h.desktop.loginStatus = Desktop::LoginItemStatus(status);
        h.agent->applicationDidFinishLaunching();
        h.desktop.loginCallsFail = fails;
        h.find("toggleLoginAction")->trigger(); // as the menu does
        QCOMPARE(h.desktop.registerCalls, registers);
        QCOMPARE(h.desktop.unregisterCalls, unregisters);
        QCOMPARE(h.find("toggleLoginAction")->isChecked(), checkedAfter);
        QCOMPARE(h.desktop.alerts, fails ? QStringList{loginAlert} : QStringList{});
    }

    // The status is read afresh on each choice, not taken from the check mark.
    void toggleLoginReadsTheStatusEachTime() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        QAction* login = h.find("toggleLoginAction");
        QVERIFY(!login->isChecked());
        h.desktop.loginStatus = Desktop::LoginItemStatus::enabled; // changed elsewhere
        login->trigger();
        QCOMPARE(h.desktop.unregisterCalls, 1);
        QVERIFY(!login->isChecked());
    }

    void terminationWithoutServicesIsImmediate() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        QVERIFY(h.agent->applicationShouldTerminate());
        QVERIFY(!h.agent->draining);
        QVERIFY(!QFileInfo::exists(inSession("drain")));

        // Quit with nothing running terminates within the same step.
        bool granted = false;
        h.desktop.onTerminate = [&] { granted = h.agent->applicationShouldTerminate(); };
        h.agent->quit();
        QCOMPARE(h.desktop.terminateRequests, 1);
        QVERIFY(granted);
        QVERIFY(QFileInfo::exists(inSession("drain")));
    }

    // With a service running, every termination request becomes drain-then-quit, and the
    // supervisor's request after the last exit is granted.
    void terminationWithServicesDrainsFirst() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        bool granted = false;
        h.desktop.onTerminate = [&] { granted = h.agent->applicationShouldTerminate(); };
        const QString release = inSession("test-task-finished");
        h.agent->processes[Service::metrics] = drainAwareProcess(*h.agent, release);
        ChildProcess& service = *h.agent->processes[Service::metrics];

        QVERIFY(!h.agent->applicationShouldTerminate());
        QVERIFY(h.agent->draining);
        QVERIFY(h.agent->quitWhenDrained);
        QVERIFY(QFileInfo::exists(inSession("drain")));
        QCOMPARE(h.agent->statusLine->text(), drainText);
        QCOMPARE(h.desktop.terminateRequests, 0);

        // A second request while draining changes nothing but repeats the drain.
        QVERIFY(!h.agent->applicationShouldTerminate());
        h.agent->tick();
        QCOMPARE(h.desktop.terminateRequests, 0);
        QCOMPARE(h.agent->statusLine->text(), drainText);

        writeFile(release, "");
        QVERIFY(service.waitForExit(5000));
        h.agent->tick();
        QCOMPARE(h.desktop.terminateRequests, 1);
        QVERIFY(granted);
        QVERIFY(h.agent->processes.empty());
        // The drain file stays; the next launch removes it.
        QVERIFY(QFileInfo::exists(inSession("drain")));
    }

    void drainMarksButDoesNotStep() {
        AgentHarness h;
        configureWithoutStarting(h);
        h.agent->applicationDidFinishLaunching();
        h.agent->statusLine->setText(QStringLiteral("before"));
        h.agent->drain();
        QVERIFY(h.agent->draining);
        QVERIFY(!h.agent->quitWhenDrained);
        QVERIFY(QFileInfo::exists(inSession("drain")));
        QCOMPARE(h.agent->statusLine->text(), drainText);
        QCOMPARE(h.desktop.terminateRequests, 0);
    }

    // The drain file cannot be written: the flags and the text are set all the same.
    void drainWithoutSessionDirectory() {
        AgentHarness h;
        writeFile(supportDirectory(), "a file, not a folder");
        h.agent->drain();
        QVERIFY(h.agent->draining);
        QCOMPARE(h.agent->statusLine->text(), drainText);
    }

    void showErrorIsTheDesktopAlert() {
        AgentHarness h;
        h.agent->showError(QStringLiteral("文本"));
        QCOMPARE(h.desktop.alerts, QStringList{QStringLiteral("文本")});
    }
};

QTEST_MAIN(LifecycleTest)
#include "test_lifecycle.moc"
