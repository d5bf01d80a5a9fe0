// Drains, the status line, the probation receipt and a rollback's drain, driven through tick
// with real child processes and a fake clock.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/linux_process_control.h"
#include "support/fixture_bundles.h"
#include "support/service_sandbox.h"
#include "update/replace_app.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QtTest>

using namespace tallowbay;
using tallowbay::test::makeBundle;
using tallowbay::test::readFile;
using tallowbay::test::ServiceSandbox;

using Services = QList<Service>;
// Lets a data column hold a list of services, as probationReceipt_data needs. The macro
// specialises a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Services)

namespace {

const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");
const QString nonce = QStringLiteral("0F6B1C52-3A8E-4D7B-9C11-5E2A7D9B4F30");

// A drain has two halves, the flag in memory and the marker on disk. The tests expect both to go
// when the agent resumes and both to stay when it quits.
void requestDrain(AppDelegate& agent) {
    agent.draining = true;
    writeEmptyMarker(drainFilePath());
}

} // namespace

// Each test builds its own sandbox and agent, so no state passes from one to the next. The agent's
// clock moves only when a test sets it, while the child processes run in real time. That is why a
// test first waits with QTRY for a child to start or exit, and only then sets the clock and calls
// tick.
class SupervisorDrainTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The line has two halves, metrics first and the worker second. Metrics is taken through not
    // configured, connecting, busy, stale, idle and not configured again, one tick for each
    // change.
    void statusLineFollowsConfigurationProcessAndStatusFile() {
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集未配置 · 任务未配置");
        QVERIFY(agent.processes.empty());

        box.configure(Service::metrics);
        // A held child keeps running until it is released, so its process cannot end in the middle
        // of the checks.
        box.hold(Service::metrics);
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集连接中 · 任务未配置");
        // The report is one second old at the next tick, well inside the 45 seconds for which it
        // counts.
        const double at = box.clock.now() - 1;
        box.report(Service::metrics, {{"at", at}, {"busy", true}});
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集执行中 · 任务未配置");

        // An unchanged status file is not parsed again, yet the line follows the clock: the
        // same bytes go stale 45 s after their "at".
        const StatusFile& metricsStatus = agent.serviceFiles.front().status;
        // Makes sure that the first entry is the metrics file, since the parse counts below are
        // read through this reference.
        QCOMPARE(metricsStatus.path(), statusFilePath(Service::metrics));
        const std::size_t parses = metricsStatus.parses();
        box.clock.set(at + 44.9);
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集执行中 · 任务未配置");
        // The limit itself is already stale: at an age of 44.9 s the line still says busy, at 45 s
        // it falls back to connecting.
        box.clock.set(at + 45);
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集连接中 · 任务未配置");
        QCOMPARE(metricsStatus.parses(), parses);

        // A changed file is seen at the next tick.
        box.report(Service::metrics, {{"at", at + 45}, {"busy", false}});
        // The new report carries the current clock time, so its age is 0 and the line leaves the
        // connecting state. Exactly one more parse is expected.
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集运行中 · 任务未配置");
        QCOMPARE(metricsStatus.parses(), parses + 1);

        // A configuration that disappears, and one that appears, at the next tick.
        QVERIFY(QFile::remove(agent.config(Service::metrics)));
        // Metrics loses its half of the line although its last report is 0 seconds old: a fresh
        // report does not count without a configuration.
        box.configure(Service::worker);
        box.hold(Service::worker);
        agent.tick();
        QCOMPARE(agent.statusLine->text(), "采集未配置 · 任务连接中");
    }

    // Times counted from the tick that sees metrics gone: at 16 s metrics is due but held back by
    // the drain, at 20 s the worker is seen gone and metrics starts at once, at 35 s the worker
    // starts. Each service's 15 seconds run from the tick that saw its own exit, not from the end
    // of the drain.
    void drainWaitsForTheLastServiceThenResumesAfterTheRemainingDelay() {
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        box.configure(Service::worker);
        box.hold(Service::metrics);
        box.hold(Service::worker);
        agent.tick();
        // Children record their launch in their own time, so the record is awaited rather than
        // read straight after the tick.
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
        QTRY_COMPARE(box.launches(Service::worker).size(), 1);

        requestDrain(agent);
        agent.tick();
        QCOMPARE(agent.statusLine->text(), drainText);
        QCOMPARE(agent.processes.size(), 2u);

        box.release(Service::metrics);
        QTRY_VERIFY(box.exited(Service::metrics));
        // The agent learns of the exit only in tick, so this clock value, not the moment the child
        // ended, starts the 15 seconds. The jump of 100 s also tells this delay apart from one
        // counted from the launch.
        const double metricsSeen = box.clock.now() + 100;
        box.clock.set(metricsSeen);
        agent.tick();
        QCOMPARE(agent.processes.size(), 1u);
        QVERIFY(agent.draining);
        QCOMPARE(agent.statusLine->text(), drainText);

        box.clock.set(metricsSeen + 16); // metrics is due, but nothing starts while draining
        agent.tick();
        QCOMPARE(agent.processes.size(), 1u);
        QVERIFY(QFile::exists(drainFilePath()));

        box.release(Service::worker);
        QTRY_VERIFY(box.exited(Service::worker));
        const double workerSeen = metricsSeen + 20;
        box.clock.set(workerSeen);
        agent.tick();
        QVERIFY(!agent.draining);
        QVERIFY(!QFile::exists(drainFilePath()));
        // A drain that nobody asked to end in a quit resumes the services and leaves the
        // application running.
        QCOMPARE(box.desktop.terminateRequests, 0);
        // The resumed tick starts metrics, whose delay ran out during the drain; the worker
        // waits out its own 15 seconds.
        QVERIFY(agent.processes.contains(Service::metrics));
        QVERIFY(!agent.processes.contains(Service::worker));
        QCOMPARE(agent.statusLine->text(), "采集连接中 · 任务等待重连");

        // Just short of the worker's 15 seconds, so a delay cut short by the drain would show
        // here.
        box.clock.set(workerSeen + 14.9);
        agent.tick();
        QVERIFY(!agent.processes.contains(Service::worker));
        box.clock.set(workerSeen + 15);
        agent.tick();
        QVERIFY(agent.processes.contains(Service::worker));
        // Two launches each, the first start and the restart after the drain; a further one would
        // mean that a service had been started twice.
        QTRY_COMPARE(box.launches(Service::metrics).size(), 2);
        QTRY_COMPARE(box.launches(Service::worker).size(), 2);
    }

    // With nothing running the drain is complete at once, and what follows depends on the flags: a
    // staged update comes first, then a quit, and otherwise the services resume. The
    // saved-settings note belongs to a resume and needs an open window.
    void drainWithoutProcessesCompletesOnTheNextTick_data() {
        QTest::addColumn<bool>("staged");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<bool>("window");
        QTest::addColumn<bool>("handsOver");
        QTest::addColumn<int>("terminateRequests");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<QString>("noteText");

        // "before" is the label's starting text, so a row expecting it says that the note was left
        // untouched.
        QTest::newRow("resume") << false << false << false << true << false << 0 << true
                                << "before";
        QTest::newRow("resume after saved settings")
            << false << false << true << true << false << 0 << true << "配置已保存，正在重新连接。";
        QTest::newRow("resume after saved settings, window closed")
            << false << false << true << false << false << 0 << true << "";
        QTest::newRow("quit") << false << true << false << true << false << 1 << false << "before";
        // The one terminate request here belongs to the hand-over: the updater is launched and the
        // application asks to end, and the drain stays on.
        QTest::newRow("staged update beats quit")
            << true << true << true << true << true << 1 << false << "before";
    }
    void drainWithoutProcessesCompletesOnTheNextTick() {
        QFETCH(bool, staged);
        QFETCH(bool, quit);
        QFETCH(bool, settings);
        QFETCH(bool, window);
        QFETCH(bool, handsOver);
        QFETCH(int, terminateRequests);
        QFETCH(bool, resumes);
        QFETCH(QString, noteText);

        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        box.configure(Service::worker);
        // Stands in for the note in the settings window. In the rows with a closed window
        // agent.note is not set, and the resume has to work without it.
        QLabel label("before");
        if (window)
            agent.note = &label;
        // Only the path matters here: nothing is created at it, and the test just looks for it
        // among the updater's arguments.
        const QString stagedBundle = joinPath(stagingArea(), "download/Tallowbay.app");
        if (staged)
            agent.staged = stagedBundle;
        agent.quitWhenDrained = quit;
        agent.settingsWhenDrained = settings;
        // Asked for before the first tick, so both services are configured but neither has ever
        // been started.
        requestDrain(agent);

        agent.tick();
        QCOMPARE(box.desktop.terminateRequests, terminateRequests);
        // On a quit or a hand-over the flag and the marker both stay, so no service is started
        // again while the application is on its way out.
        QCOMPARE(agent.draining, !resumes);
        QCOMPARE(QFile::exists(drainFilePath()), !resumes);
        // Resuming runs one more tick at once, which starts both services.
        QCOMPARE(agent.processes.size(), resumes ? 2u : 0u);
        // This list holds the updater's launch but not the services': the resume rows start two
        // services and still expect it to be empty.
        QCOMPARE(box.processControl.launches.size(), handsOver ? 1 : 0);
        if (handsOver) {
            QCOMPARE(box.processControl.launches.first().first, updaterCopyPath());
            // Only the first two arguments are compared; others may follow them.
            QCOMPARE(box.processControl.launches.first().second.mid(0, 2),
                     QStringList({"--apply-update", stagedBundle}));
        }
        // Left set, the flag would make a later, unrelated drain announce saved settings again.
        if (resumes)
            QVERIFY(!agent.settingsWhenDrained);
        if (window)
            QCOMPARE(label.text(), noteText);
    }

    // The receipt is written only when the run is on probation, every configured service has a
    // fresh report, and the hand-over receipt names this version with a nonce that is a string.
    // Each failing row breaks one of these conditions.
    void probationReceipt_data() {
        QTest::addColumn<Services>("configured");
        QTest::addColumn<Services>("reporting");
        QTest::addColumn<QJsonObject>("attempt");
        QTest::addColumn<bool>("onProbation"); // the receipt named this version at launch
        QTest::addColumn<bool>("written");

        const QString version = builtConstants().version;
        const QJsonObject valid{{"version", version}, {"nonce", nonce}};
        const Services metrics{Service::metrics};
        const Services both{Service::metrics, Service::worker};
        QTest::newRow("only metrics configured, reporting")
            << metrics << metrics << valid << true << true;
        QTest::newRow("both reporting") << both << both << valid << true << true;
        QTest::newRow("worker configured but silent") << both << metrics << valid << true << false;
        QTest::newRow("receipt names another version")
            << metrics << metrics << QJsonObject{{"version", "2.4.3"}, {"nonce", nonce}} << true
            << false;
        QTest::newRow("receipt without nonce")
            << metrics << metrics << QJsonObject{{"version", version}} << true << false;
        QTest::newRow("nonce not a string")
            << metrics << metrics << QJsonObject{{"version", version}, {"nonce", 5}} << true
            << false;
        QTest::newRow("no receipt") << metrics << metrics << QJsonObject() << true << false;
        // A run that was not launched on probation never confirms, even should a receipt
        // naming this version turn up later.
        QTest::newRow("not on probation") << both << both << valid << false << false;
    }
    void probationReceipt() {
        QFETCH(Services, configured);
        QFETCH(Services, reporting);
        QFETCH(QJsonObject, attempt);
        QFETCH(bool, onProbation);
        QFETCH(bool, written);

        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        agent.probation = onProbation;
        for (const Service service : configured)
            box.configure(service);
        // An age of 44.9 s is just inside the 45 s limit, so the reports count as fresh, but only
        // barely.
        for (const Service service : reporting)
            box.report(service, {{"at", box.clock.now() - 44.9}, {"busy", false}});
        // An empty object stands for no receipt, so no file is written for that row.
        if (!attempt.isEmpty())
            atomicJSON(attempt, handOverReceiptPath());
        // Present in every row, so that its removal can be tied to a confirmed probation and its
        // survival to an unconfirmed one.
        writeEmptyMarker(probationFilePath());

        agent.tick();
        QCOMPARE(agent.receiptWritten, written);
        QCOMPARE(QFile::exists(probationFilePath()), !written);
        // A receipt that is not due yet is no failure, so the update line reads the same in both
        // outcomes.
        QCOMPARE(agent.updateLine->text(), "更新：等待检查");
        if (!written) {
            QVERIFY(!QFile::exists(readyReceiptPath()));
            return;
        }
        // Compared byte for byte: compact JSON with the nonce from the hand-over receipt as its
        // only member, and no newline at the end.
        QCOMPARE(readFile(readyReceiptPath()), "{\"nonce\":\"" + nonce.toUtf8() + "\"}");

        // Written once per run: a later tick leaves a removed receipt removed.
        QVERIFY(QFile::remove(readyReceiptPath()));
        agent.tick();
        QVERIFY(!QFile::exists(readyReceiptPath()));
    }

    // First a tick whose write fails, then one whose write succeeds. The failure must leave the
    // flag and the probation marker as they were, because they are what makes the next tick try
    // again.
    void failedReceiptWriteIsShownAndRetried() {
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        agent.probation = true;
        box.configure(Service::metrics);
        // The report has no "busy" member; a fresh "at" is enough for the confirmation.
        box.report(Service::metrics, {{"at", box.clock.now()}});
        atomicJSON({{"version", builtConstants().version}, {"nonce", nonce}},
                   handOverReceiptPath());
        writeEmptyMarker(probationFilePath());
        QVERIFY(QDir().mkpath(readyReceiptPath())); // the rename onto it must fail

        agent.tick();
        QCOMPARE(agent.updateLine->text(), "启动自检确认失败，等待回退");
        QVERIFY(!agent.receiptWritten);
        QVERIFY(QFile::exists(probationFilePath()));

        // Clears the way for the second attempt. rmdir removes only an empty directory, so it also
        // shows that the failed write left nothing inside.
        QVERIFY(QDir().rmdir(readyReceiptPath()));
        agent.tick();
        QVERIFY(agent.receiptWritten);
        QCOMPARE(readFile(readyReceiptPath()), "{\"nonce\":\"" + nonce.toUtf8() + "\"}");
        QVERIFY(!QFile::exists(probationFilePath()));
    }

    // A rollback with no previous bundle to go back to keeps this version; its drain then ends
    // as it would have without the rollback: a quit asked for meanwhile quits, else the
    // services resume.
    void rollbackWithoutAPreviousBundleEndsTheDrainAsAsked_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("resume") << false;
        QTest::newRow("quit") << true;
    }
    void rollbackWithoutAPreviousBundleEndsTheDrainAsAsked() {
        QFETCH(bool, quit);
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics); // running, but never reporting
        box.hold(Service::metrics);
        atomicJSON({{"version", builtConstants().version}, {"nonce", nonce}},
                   handOverReceiptPath());
        // Makes the watch lock look taken by another process, the case in which the agent carries
        // out the rollback itself.
        box.processControl.heldElsewhere.insert(updateWatchLockPath());
        agent.probation = true;
        agent.handOverPending = true;
        agent.launchedAt = box.clock.now();
        agent.tick();
        // The child has to be running before the clock jumps, so that the rollback has a service
        // to end.
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
        box.clock.set(agent.launchedAt + 135);
        agent.tick(); // the probation has run out: the rollback's drain ends the service
        QVERIFY(agent.draining);
        // The child was held and is not released, so its exit shows that the rollback ended it
        // rather than waited for it.
        QTRY_VERIFY(box.exited(Service::metrics));
        // Set after the drain began and before the tick that completes it, which is the
        // "meanwhile" of the case.
        agent.quitWhenDrained = quit;

        // Has to be registered before the tick that logs the warning. The test also fails if the
        // warning does not come.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^cannot put the previous bundle back; this "
                                                "version stays:"));
        agent.tick();
        QVERIFY(!agent.rollbackWhenDrained);
        QVERIFY(box.processControl.opened.isEmpty());
        // Even with no bundle to return to, the attempt is closed: the receipt goes and this
        // version is recorded as blocked.
        QVERIFY(!QFile::exists(handOverReceiptPath()));
        QCOMPARE(readJSON(blockedRecordPath()).value("blocked_version").toString(),
                 builtConstants().version);
        QCOMPARE(box.desktop.terminateRequests, quit ? 1 : 0);
        // As with any other drain that ends in a quit, the flag and marker stay; on a resume both
        // are cleared.
        QCOMPARE(agent.draining, quit);
        QCOMPARE(QFile::exists(drainFilePath()), quit);
    }

    // A version that rolls itself back (its probation ran out, and the watch lock is held by a
    // process that watches nothing) does not wait for services that stay: the worker, deaf
    // to the drain, is asked to end at once; metrics, which also ignores SIGTERM, is killed
    // with its child after a 2-second pause; then the previous bundle goes back in place.
    void rollbackEndsServicesThatStay() {
        // Times counted from the launch: at 135 s the drain starts and the worker is told to end,
        // at 136.9 s metrics and its child are still alive, at 137 s both are killed, and at 139 s
        // a tick finds no service left and swaps the bundles.
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        box.configure(Service::worker);
        box.hold(Service::metrics);
        box.hold(Service::worker);
        box.makeStubborn(Service::metrics);
        const QString previous = previousBundlePath(agent.bundle);
        // The word "previous" ends up in the bundle's behaviour file, which is how the last checks
        // recognise this bundle once it has moved.
        makeBundle(previous, builtConstants().bundleIdentifier, "<string>2.4.3</string>", {},
                   "previous");
        atomicJSON({{"version", builtConstants().version}, {"nonce", nonce}},
                   handOverReceiptPath());
        box.processControl.heldElsewhere.insert(updateWatchLockPath());
        agent.probation = true;
        agent.handOverPending = true;
        const double launched = box.clock.now();
        agent.launchedAt = launched;
        agent.tick();
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
        QTRY_COMPARE(box.launches(Service::worker).size(), 1);
        // The pid of a process that metrics itself started. It is kept because ending metrics
        // alone would not prove that its child had ended too.
        const qint64 child = box.launches(Service::metrics).first().value("child").toInteger();
        QVERIFY(child > 0);
        // Asks the real system about real pids, while box.processControl records what the agent
        // opens and pretends that locks are held.
        const LinuxProcessControl processes;

        // A tenth of a second before the 135 s limit, where the rollback must not have begun.
        box.clock.set(launched + 134.9);
        agent.tick();
        QVERIFY(!agent.draining);

        box.clock.set(launched + 135);
        agent.tick();
        QVERIFY(agent.draining);
        QVERIFY(QFile::exists(drainFilePath()));
        QTRY_VERIFY(box.exited(Service::worker));

        // 1.9 s into the 2-second pause: metrics has ignored the request to end, and neither it
        // nor its child may have been killed yet.
        box.clock.set(launched + 136.9);
        agent.tick();
        QVERIFY(agent.processes.contains(Service::metrics));
        QVERIFY(processes.isAlive(agent.processes.at(Service::metrics)->pid()));
        QVERIFY(processes.isAlive(child));
        QVERIFY(box.processControl.opened.isEmpty());

        box.clock.set(launched + 137);
        agent.tick();
        // Both deaths are awaited in real time before the clock moves on, so the next tick finds
        // the service gone.
        QTRY_VERIFY(box.exited(Service::metrics));
        QTRY_VERIFY(!processes.isAlive(child));
        box.clock.set(launched + 139);
        agent.tick();
        // The bundle is opened at its usual path, which by now holds the earlier version, and the
        // single terminate request makes the running one give way.
        QCOMPARE(box.processControl.opened, QStringList{agent.bundle});
        QCOMPARE(box.desktop.terminateRequests, 1);
        QCOMPARE(readFile(agent.bundle + "/Contents/Resources/behaviour"), "previous");
        // The previous bundle was moved into place, not copied, so nothing is left at its old
        // path.
        QVERIFY(!QFile::exists(previous));
        QVERIFY(!QFile::exists(handOverReceiptPath()));
        // The blocked version is the one that rolled itself back, not the 2.4.3 that took its
        // place.
        QCOMPARE(readJSON(blockedRecordPath()).value("blocked_version").toString(),
                 builtConstants().version);
    }
};

// The tests use QLabel and the agent's own labels, which need a full QApplication; the guiless
// main would not provide one.
QTEST_MAIN(SupervisorDrainTest)
#include "test_supervisor_drain.moc"
