// The real agent executable in a temporary HOME with the stand-in services: both services
// start with the right command line and environment and report; a killed service comes
// back; SIGTERM drains before the agent leaves; a second copy leaves at once.
#include "core/constants.h"
#include "platform/linux/linux_process_control.h"
#include "support/temp_home.h"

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

using tallowbay::test::readFile;
using tallowbay::test::writeFile;

namespace {

const QString bundle = QStringLiteral(TALLOWBAY_BUNDLE_DIR);
const QString executable = bundle + QStringLiteral("/Contents/MacOS/Tallowbay");
const QString resources = bundle + QStringLiteral("/Contents/Resources");

// Development tokens for the stand-in services; never a real credential.
const QString devWriteToken = QString(64, QLatin1Char('d'));
const QString devWorkerToken = QStringLiteral("dev-worker-token");

QJsonObject readObject(const QString& path) {
    return QJsonDocument::fromJson(readFile(path)).object();
}

bool alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// One temporary home with both service configurations, and the agents started in it.
class Sandbox {
public:
    Sandbox() {
        QDir().mkpath(runtime());
        QDir().mkpath(dir_.filePath(QStringLiteral("records")));
        QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~Sandbox() {
        for (auto& agent : agents_)
            stop(*agent);
        // Services outlive a killed agent: leave none behind.
        for (const char* name : {"metrics", "worker"}) {
            const qint64 pid = servicePid(QLatin1String(name));
            if (alive(pid))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    QString home() const { return dir_.path(); }
    QString runtime() const { return dir_.filePath(QStringLiteral("run")); }
    QString configRoot() const { return dir_.filePath(QStringLiteral(".config/tallowbay")); }
    QString session() const {
        return dir_.filePath(QStringLiteral("Library/Application Support/Tallowbay/Session"));
    }
    QString record(const QString& name) const {
        return dir_.filePath(QStringLiteral("records/") + name + QStringLiteral(".json"));
    }
    QString configFile(const QString& name) const {
        return configRoot() + (name == QLatin1String("worker")
                                   ? QStringLiteral("/voice-worker.json")
                                   : QStringLiteral("/metrics.json"));
    }

    // Both configurations, as pairing would write them, plus the stand-ins' steering keys:
    // quick status, no metrics traffic, and a record of each start.
    void configure(double workerTaskSeconds = 0) {
        QJsonObject metrics{{"endpoint", "https://127.0.0.1:9/v1/metrics"},
                            {"write_token", devWriteToken},
                            {"devkit_status_interval", 1},
                            {"devkit_metrics_off", true},
                            {"devkit_record_env", record(QStringLiteral("metrics"))}};
        QJsonObject worker{{"endpoint", "https://127.0.0.1:9"},
                           {"worker_token", devWorkerToken},
                           {"mode", "workspace-write"},
                           {"devkit_status_interval", 1},
                           {"devkit_record_env", record(QStringLiteral("worker"))}};
        if (workerTaskSeconds > 0)
            worker.insert(QStringLiteral("devkit_task_seconds"), workerTaskSeconds);
        writeFile(configFile(QStringLiteral("metrics")), QJsonDocument(metrics).toJson());
        writeFile(configFile(QStringLiteral("worker")), QJsonDocument(worker).toJson());
    }

    QProcess& start() {
        auto agent = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Must not reach the services.
        env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral("/nowhere"));
        env.insert(QStringLiteral("TALLOWBAY_STRAY"), QStringLiteral("1"));
        // No desktop session: nothing reaches the user's display or secret service.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QLatin1String(name));
        agent->setProcessEnvironment(env);
        agent->setProcessChannelMode(QProcess::MergedChannels);
        agent->start(executable, {});
        if (!agent->waitForStarted())
            qFatal("cannot start the agent");
        agents_.push_back(std::move(agent));
        return *agents_.back();
    }

    qint64 servicePid(const QString& name) const {
        return readObject(record(name)).value(QLatin1String("pid")).toInteger();
    }

    // A status file written within the last 10 seconds.
    bool reports(const QString& name) const {
        const QJsonObject status = readObject(session() + QLatin1Char('/') + name + ".json");
        const double at = status.value(QLatin1String("at")).toDouble();
        return at > QDateTime::currentSecsSinceEpoch() - 10;
    }

private:
    static void stop(QProcess& agent) {
        if (agent.state() == QProcess::NotRunning)
            return;
        agent.terminate();
        if (!agent.waitForFinished(20'000)) {
            agent.kill();
            agent.waitForFinished();
        }
    }

    QTemporaryDir dir_;
    std::vector<std::unique_ptr<QProcess>> agents_;
};

} // namespace

class AgentEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    // The single-instance rule spans the whole user session: an agent of this bundle
    // identifier running elsewhere would make every copy started here leave at once.
    void init() {
        const auto others = tallowbay::LinuxProcessControl().runningCopies(
            QLatin1String(tallowbay::bundleIdentifier));
        QVERIFY2(others.isEmpty(),
                 qPrintable(QStringLiteral("another agent of this bundle identifier runs: pid ") +
                            QString::number(others.value(0))));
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
        QTRY_VERIFY_WITH_TIMEOUT(box.reports(QStringLiteral("metrics")) &&
                                     box.reports(QStringLiteral("worker")),
                                 15'000);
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
        socket.connectToServer(box.runtime() + QLatin1Char('/') +
                               QLatin1String(tallowbay::bundleIdentifier) + QLatin1Char('.') +
                               QString::number(::getuid()) + QStringLiteral(".activate"));
        QVERIFY(socket.waitForConnected(2'000));
    }
};

QTEST_GUILESS_MAIN(AgentEndToEndTest)
#include "test_agent_e2e.moc"
