// Starting and restarting services: real child processes through a stand-in interpreter,
// time from a fake clock.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/key_store.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "support/service_sandbox.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

using namespace tallowbay;
using tallowbay::test::openDescriptorsTo;
using tallowbay::test::readFile;
using tallowbay::test::ServiceSandbox;
using tallowbay::test::writeFile;

// Each test sets up files in a ServiceSandbox, calls tick() on the agent by hand, and checks both
// sides of the result. The agent's side (processes, logHandles, retryAt, the status line) is
// compared straight after the tick, while a child's side is polled with QTRY macros because it
// runs on its own. A child's launch record is a JSON object with argv, env, cwd and fds, which the
// helpers below turn into comparable values. Retry delays are crossed by setting box.clock, never
// by waiting.
Q_DECLARE_METATYPE(tallowbay::Service)

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

// A missing or non-array value gives an empty list and a non-string item an empty string, so a
// malformed record shows up as a failed comparison.
QStringList strings(const QJsonValue& value) {
    QStringList result;
    for (const QJsonValue& item : value.toArray())
        result.append(item.toString());
    return result;
}

Environment environmentOf(const QJsonObject& record) {
    Environment result;
    const QJsonObject env = record.value("env").toObject();
    for (auto it = env.begin(); it != env.end(); ++it)
        result.insert(it.key(), it.value().toString());
    return result;
}

// Descriptors of the recorded child that point at path.
QStringList descriptorsOn(const QJsonObject& record, const QString& path) {
    // Resolves links, since the recorded targets are compared as plain text. The result is empty
    // when path does not exist, so the file has to be there before this is called.
    const QString target = QFileInfo(path).canonicalFilePath();
    QStringList result;
    const QJsonObject fds = record.value("fds").toObject();
    for (auto it = fds.begin(); it != fds.end(); ++it)
        if (it.value().toString() == target)
            result.append(it.key());
    // The order is textual ("10" before "2"), so expected lists must be written that way.
    result.sort();
    return result;
}

// Fills every byte with a letter that depends on its position: bytes 0, 1 and 2 are a, h and o,
// and byte 26 is b, not a again. The pattern repeats only after 676 bytes, so a log tail cut at a
// slightly wrong offset does not match.
QByteArray patterned(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

} // namespace

class SupervisorStartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void childGetsItsCommandLineEnvironmentDirectoryAndLog_data() {
        QTest::addColumn<Service>("service");
        QTest::newRow("metrics") << Service::metrics;
        QTest::newRow("worker") << Service::worker;
    }
    void childGetsItsCommandLineEnvironmentDirectoryAndLog() {
        QFETCH(Service, service);
        ServiceSandbox box;
        // Both rows get the same provider settings and stored key, so the metrics row shows that
        // the key stays out of a service that does not use it.
        const QJsonObject configuration{{"chat_provider", "openai"}, {"openai_keychain", true}};
        box.configure(service, configuration);
        storeProviderKey(box.secrets, keychainPrefix, "openai", "sk-test-0123456789");
        // Text already in the log shows that a launch appends; the last comparison expects it in
        // front of the child's output.
        writeFile(logFilePath(service), "earlier\n");
        box.hold(service);

        box.agent().tick();
        QVERIFY(box.agent().processes.contains(service));
        QTRY_COMPARE(box.launches(service).size(), 1);
        const QJsonObject record = box.launches(service).first();

        QCOMPARE(strings(record.value("argv")),
                 QStringList({serviceScriptPath(box.resources(), service), "--config",
                              configFilePath(configRoot(), service)}));

        // Only the worker's environment is built from the configuration and the secrets; metrics
        // gets the plain Python one.
        Environment expected =
            service == Service::worker
                ? workerEnvironment(box.resources(), configuration, box.secrets, keychainPrefix)
                : pythonEnv(box.resources());
        expected.insert("TALLOWBAY_SESSION", sessionDirectory());
        // The whole map is compared, so a variable too many fails as well as a missing one.
        QCOMPARE(environmentOf(record), expected);
        QCOMPARE(environmentOf(record).contains("TALLOWBAY_OPENAI_KEY"),
                 service == Service::worker);

        // A process's working directory is reported with links resolved, hence the canonical path.
        QCOMPARE(record.value("cwd").toString(), QDir(configRoot()).canonicalPath());

        // One log handle, as both output streams and nowhere else; stdin is the agent's.
        QCOMPARE(descriptorsOn(record, logFilePath(service)), QStringList({"1", "2"}));
        // The agent runs inside the test process, so /proc/self is the agent here.
        QCOMPARE(record.value("fds").toObject().value("0").toString(),
                 QFileInfo("/proc/self/fd/0").symLinkTarget());
        // The agent keeps its own handle open while the child runs.
        QCOMPARE(openDescriptorsTo(logFilePath(service)), 1);

        box.release(service);
        QTRY_VERIFY(box.exited(service));
        QCOMPARE(readFile(logFilePath(service)), "earlier\nout " + serviceName(service).toUtf8() +
                                                     "\nerr " + serviceName(service).toUtf8() +
                                                     "\n");
    }

    void logHandleReachesNoOtherChild() {
        ServiceSandbox box;
        box.configure(Service::metrics);
        box.configure(Service::worker);
        // Both children are held so that they are alive side by side when their descriptors are
        // compared.
        box.hold(Service::metrics);
        box.hold(Service::worker);
        writeFile(logFilePath(Service::metrics), "from an earlier run\n"); // opened, not created

        box.agent().tick();
        QTRY_COMPARE(box.launches(Service::worker).size(), 1);
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
        // The worker started while the metrics log was open in the agent.
        QVERIFY(descriptorsOn(box.launches(Service::worker).first(), logFilePath(Service::metrics))
                    .isEmpty());
        QCOMPARE(descriptorsOn(box.launches(Service::worker).first(), logFilePath(Service::worker)),
                 QStringList({"1", "2"}));
        QCOMPARE(
            descriptorsOn(box.launches(Service::metrics).first(), logFilePath(Service::metrics)),
            QStringList({"1", "2"}));
    }

    void restartsAtTheFirstTickFifteenSecondsAfterTheExitWasSeen_data() {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("clean exit") << 0;
        QTest::newRow("failure exit") << 7;
    }
    void restartsAtTheFirstTickFifteenSecondsAfterTheExitWasSeen() {
        QFETCH(int, exitCode);
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        box.setExitCode(Service::metrics, exitCode);

        agent.tick();
        QTRY_VERIFY(box.exited(Service::metrics));
        QCOMPARE(box.launches(Service::metrics).size(), 1);

        // If the delay ran from the launch or the real exit, 100 seconds would be more than enough
        // and this tick would restart the service at once. Finding no process afterwards shows
        // that the 15 seconds begin here.
        const double seen = box.clock.now() + 100; // the exit is noticed by a later tick
        box.clock.set(seen);
        agent.tick();
        QVERIFY(agent.processes.empty());
        QVERIFY(!agent.logHandles.contains(Service::metrics));
        QCOMPARE(openDescriptorsTo(logFilePath(Service::metrics)), 0);
        // The first half of the line is about metrics, waiting to reconnect; the second is about
        // the worker, which this test leaves unconfigured.
        QCOMPARE(agent.statusLine->text(), "采集等待重连 · 任务未配置");

        box.clock.set(seen + 14.9);
        agent.tick();
        QVERIFY(agent.processes.empty());

        // The bound is inclusive: nothing at 14.9 seconds, a launch at exactly 15.
        box.clock.set(seen + 15);
        agent.tick();
        QVERIFY(agent.processes.contains(Service::metrics));
        QTRY_COMPARE(box.launches(Service::metrics).size(), 2);
    }

    // Only a regular file (directly or through a link) configures a service; anything else at
    // the path counts as missing, so nothing is started on a configuration that cannot be
    // read.
    void onlyARegularFileConfigures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("configured");
        QTest::newRow("file") << "file" << true;
        QTest::newRow("link to a file") << "link" << true;
        QTest::newRow("directory") << "directory" << false;
        QTest::newRow("FIFO") << "fifo" << false;
        QTest::newRow("link to a device") << "device" << false;
    }
    void onlyARegularFileConfigures() {
        QFETCH(QString, kind);
        QFETCH(bool, configured);
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        const QString path = agent.config(Service::worker);
        // Creates the parent folder only, as most cases below put something other than a
        // configured file at path itself.
        QDir().mkpath(QFileInfo(path).path());
        if (kind == "file") {
            box.configure(Service::worker);
        } else if (kind == "link") {
            tallowbay::test::writeFile(path + ".real", "{}");
            QVERIFY(QFile::link(path + ".real", path));
        } else if (kind == "directory") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "fifo") {
            // Opening a FIFO for reading blocks until a writer comes, so a tick that opened it
            // would hang instead of failing.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            // Reading /dev/zero never reaches an end, so the link's target has to be judged by its
            // type before it is read.
            QVERIFY(QFile::link("/dev/zero", path));
        }
        agent.tick();
        QCOMPARE(agent.processes.contains(Service::worker), configured);
        // The worker's state is the second half of the status line, so the end of the text is
        // enough.
        QCOMPARE(agent.statusLine->text().endsWith("任务未配置"), !configured);
    }

    void failedLaunchRetriesThirtySecondsLater() {
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        const QString aside = box.interpreter() + ".aside";
        // With the interpreter moved away the process cannot start, although the configuration and
        // the log are fine.
        QVERIFY(QFile::rename(box.interpreter(), aside));
        const double failed = box.clock.now();

        agent.tick();
        QVERIFY(agent.processes.empty());
        QVERIFY(!agent.logHandles.contains(Service::metrics));
        QCOMPARE(agent.statusLine->text(), "采集等待重连 · 任务未配置");
        // The log is opened before the launch is tried, so a failed launch leaves an empty file
        // readable by its owner alone, and the agent must close its handle again.
        QVERIFY(QFileInfo(logFilePath(Service::metrics)).isFile());
        QCOMPARE(QFileInfo(logFilePath(Service::metrics)).size(), 0);
        QCOMPARE(tallowbay::test::permissionBits(logFilePath(Service::metrics)), 0600);
        QCOMPARE(openDescriptorsTo(logFilePath(Service::metrics)), 0);

        // The interpreter is back before the next tick, so at 29.9 seconds only the delay holds
        // the launch back.
        QVERIFY(QFile::rename(aside, box.interpreter()));
        box.clock.set(failed + 29.9);
        agent.tick();
        QVERIFY(agent.processes.empty());

        box.clock.set(failed + 30);
        agent.tick();
        QVERIFY(agent.processes.contains(Service::metrics));
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
    }

    void unopenableLogPostponesWithoutLaunching() {
        ServiceSandbox box;
        AppDelegate& agent = box.agent();
        box.configure(Service::metrics);
        QVERIFY(QDir().mkpath(logFilePath(Service::metrics))); // a directory where the log belongs
        const double failed = box.clock.now();

        agent.tick();
        QVERIFY(agent.processes.empty());
        // A log that cannot be opened earns the same 30 seconds as a failed launch, not the 15
        // that follow an exit.
        QCOMPARE(agent.retryAt.at(Service::metrics), failed + 30);
        QVERIFY(!agent.logHandles.contains(Service::metrics));
    }

    void logIsCutOnlyAboveFiveMillionBytes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("kept");
        // The limit itself is still allowed; one byte more cuts the log to its last 1,000,000
        // bytes.
        QTest::newRow("exactly 5,000,000: kept") << qint64(5'000'000) << qint64(5'000'000);
        QTest::newRow("5,000,001: cut") << qint64(5'000'001) << qint64(1'000'000);
    }
    void logIsCutOnlyAboveFiveMillionBytes() {
        QFETCH(qint64, size);
        QFETCH(qint64, kept);
        ServiceSandbox box;
        box.configure(Service::metrics);
        const QByteArray old = patterned(size);
        writeFile(logFilePath(Service::metrics), old);

        box.agent().tick();
        QTRY_VERIFY(box.exited(Service::metrics));
        const QByteArray log = readFile(logFilePath(Service::metrics));
        // The cut comes before the child writes, so its 24 bytes are added in full: 5,000,024 in
        // the first row, 1,000,024 in the second.
        QCOMPARE(log.size(), kept + qsizetype(sizeof("out metrics\nerr metrics\n") - 1));
        // The newest bytes survive: in the cut row the log must begin with byte 4,000,001 of the
        // old one.
        QVERIFY(log.startsWith(old.right(kept)));
        QVERIFY(log.endsWith("out metrics\nerr metrics\n"));
    }
};

QTEST_MAIN(SupervisorStartTest)
#include "test_supervisor_start.moc"
