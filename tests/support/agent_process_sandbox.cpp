/*
 * Runs real agent processes against a temporary HOME and takes them down again. A test normally
 * calls configure() to write both service configurations and then starts agents; both start()
 * overloads and startThrough() end in launch(), which keeps each QProcess until the sandbox is
 * destroyed. The record paths handed to the services in configure() and the ones servicePid()
 * reads back both come from record(), so the two sides stay in step. Teardown takes the owned
 * agents first, then whatever else runs from the home, then the recorded services.
 */
#include "support/agent_process_sandbox.h"

#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
#include "support/process_table.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace tallowbay::test {
namespace {

// Development tokens for the stand-in services; never a real credential.
const QString devWriteToken = QString(64, QLatin1Char('d'));
const QString devWorkerToken = QStringLiteral("dev-worker-token");

} // namespace

QJsonObject readObject(const QString& path) {
    // Text that does not parse as a JSON object gives an empty object, so callers read default
    // values instead of getting an error.
    return QJsonDocument::fromJson(readFile(path)).object();
}

QString otherAgentRunning() {
    const auto others = LinuxProcessControl().runningCopies(builtConstants().bundleIdentifier);
    if (others.isEmpty())
        return {};
    // Only the first pid is named, even when several copies run.
    return QStringLiteral("another agent of this bundle identifier runs: pid ") +
           QString::number(others.value(0));
}

// The test for pid > 0 matters to callers that go on to signal the pid: servicePid() gives 0
// without a record, and kill() with 0 would hit the test's own process group.
bool processAlive(qint64 pid) {
    // An ended process that nobody reaped (its parent gone, and PID 1 not reaping, as in some
    // containers) counts as ended.
    return pid > 0 && LinuxProcessControl().isAlive(pid);
}

AgentProcessSandbox::AgentProcessSandbox() {
    QDir().mkpath(runtime());
    // configure() names files in this directory, so it has to exist before a service starts.
    QDir().mkpath(dir_.filePath(QStringLiteral("records")));
    // Access for the owner alone (0700), as the XDG specification asks of a runtime directory. The
    // call needs the directory that mkpath() has just made.
    QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

AgentProcessSandbox::~AgentProcessSandbox() {
    for (auto& agent : agents_)
        stop(*agent);
    // Reaches processes for which no QProcess is held here, with 5 s of grace instead of the
    // default 20 s.
    stopEverythingInside(5'000);
    // Leave no service of this home behind, whatever the test did to its agents.
    for (const char* name : {"metrics", "worker"}) {
        // The record files are still readable at this point, because dir_ is a member and removes
        // its directory only after this body has run.
        const qint64 pid = servicePid(QLatin1String(name));
        if (processAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

QString AgentProcessSandbox::bundle() {
    return QStringLiteral(TALLOWBAY_BUNDLE_DIR);
}
QString AgentProcessSandbox::executable() {
    return bundle() + QStringLiteral("/Contents/MacOS/Tallowbay");
}
QString AgentProcessSandbox::resources() {
    return bundle() + QStringLiteral("/Contents/Resources");
}
QString AgentProcessSandbox::runtime() const {
    return dir_.filePath(QStringLiteral("run"));
}
QString AgentProcessSandbox::configRoot() const {
    return dir_.filePath(QStringLiteral(".config/tallowbay"));
}
QString AgentProcessSandbox::supportDirectory() const {
    return dir_.filePath(QStringLiteral("Library/Application Support/Tallowbay"));
}
QString AgentProcessSandbox::session() const {
    return supportDirectory() + QStringLiteral("/Session");
}
QString AgentProcessSandbox::record(const QString& service) const {
    return dir_.filePath(QStringLiteral("records/") + service + QStringLiteral(".json"));
}
QString AgentProcessSandbox::configFile(const QString& service) const {
    // Any name other than "worker" selects the metrics file.
    return configRoot() + (service == QLatin1String("worker") ? QStringLiteral("/voice-worker.json")
                                                              : QStringLiteral("/metrics.json"));
}
QString AgentProcessSandbox::activationSocket() const {
    // With user id 1000 and the identifier org.example.app, the name is
    // org.example.app.1000.activate. The whole path must fit into sun_path, or
    // activationAnswerMs() returns -1 without trying to connect.
    return runtime() + QLatin1Char('/') + builtConstants().bundleIdentifier + QLatin1Char('.') +
           QString::number(::getuid()) + QStringLiteral(".activate");
}

// Both objects are built from scratch on each call, so keys passed in an earlier extra are not
// carried over.
void AgentProcessSandbox::configure(double workerTaskSeconds, const QJsonObject& extra) {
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
    // Zero or a negative value leaves the key out rather than writing it.
    if (workerTaskSeconds > 0)
        worker.insert(QStringLiteral("devkit_task_seconds"), workerTaskSeconds);
    // Runs last, so extra wins over the values above: {"devkit_status_interval": 5} turns the 1
    // into 5 in both files. A devkit_record_env in extra would point both services at one file,
    // away from where servicePid() looks.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        metrics.insert(it.key(), it.value());
        worker.insert(it.key(), it.value());
    }
    writeFile(configFile(QStringLiteral("metrics")), QJsonDocument(metrics).toJson());
    writeFile(configFile(QStringLiteral("worker")), QJsonDocument(worker).toJson());
}

QProcessEnvironment AgentProcessSandbox::environment() const {
    // Starts from the test's own environment, so variables not named below, such as PATH, are
    // passed on.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Must not reach the services.
    env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral("/nowhere"));
    env.insert(QStringLiteral("TALLOWBAY_STRAY"), QStringLiteral("1"));
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral("/nowhere"));
    // A tunable that changes nothing for the agent, only shows whether it is passed on.
    env.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.arena_max=8"));
    // No desktop session: nothing reaches the user's display or secret service.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QLatin1String(name));
    // Applied after the removals, so a test can bring back a variable taken out above, such as
    // DBUS_SESSION_BUS_ADDRESS, or replace one set here.
    env.insert(added_);
    return env;
}

void AgentProcessSandbox::setEnvironmentVariable(const QString& name, const QString& value) {
    // Affects environments built from now on; an agent already started keeps the one it was given.
    added_.insert(name, value);
}

QProcess& AgentProcessSandbox::start(const QStringList& arguments) {
    return start(environment(), arguments);
}

QProcess& AgentProcessSandbox::start(const QProcessEnvironment& environment,
                                     const QStringList& arguments,
                                     const QString& workingDirectory) {
    return launch(environment, executable(), arguments, workingDirectory);
}

QProcess& AgentProcessSandbox::startThrough(const QString& program, const QStringList& arguments) {
    return launch(environment(), program, arguments, {});
}

QProcess& AgentProcessSandbox::launch(const QProcessEnvironment& environment,
                                      const QString& program, const QStringList& arguments,
                                      const QString& workingDirectory) {
    auto agent = std::make_unique<QProcess>();
    agent->setProcessEnvironment(environment);
    // Standard output and standard error arrive as one stream, so a test reads both from the
    // output channel.
    agent->setProcessChannelMode(QProcess::MergedChannels);
    // When empty, the program inherits the test's working directory.
    if (!workingDirectory.isEmpty())
        agent->setWorkingDirectory(workingDirectory);
    agent->start(program, arguments);
    // qFatal() ends the whole test program, so callers need no check for a failed start.
    if (!agent->waitForStarted())
        qFatal("cannot start the agent");
    agents_.push_back(std::move(agent));
    // The reference stays valid when more agents start: a growing vector moves the pointers, not
    // the QProcess objects.
    return *agents_.back();
}

void AgentProcessSandbox::stopEverythingInside(int graceMilliseconds) {
    // SIGTERM goes out once. A process that first appears during the grace time gets only the
    // SIGKILL below, since the list is read anew there.
    for (const qint64 pid : processesRunningFrom(home()))
        ::kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    // Leaves early once nothing runs from the home, looking every 100 ms.
    while (!processesRunningFrom(home()).isEmpty() && clock.elapsed() < graceMilliseconds)
        QThread::msleep(100);
    for (const qint64 pid : processesRunningFrom(home()))
        ::kill(pid, SIGKILL);
}

qint64 AgentProcessSandbox::servicePid(const QString& service) const {
    // A record without a numeric pid also gives 0.
    return readObject(record(service)).value(QLatin1String("pid")).toInteger();
}

bool AgentProcessSandbox::reports(const QString& service) const {
    const QJsonObject status =
        readObject(session() + QLatin1Char('/') + service + QStringLiteral(".json"));
    const double at = status.value(QLatin1String("at")).toDouble();
    // The stamp is in seconds since the epoch. With the clock at 1000, a stamp of 990 is too old
    // and 990.5 still counts; a missing stamp reads as 0 and so counts as no report.
    return at > QDateTime::currentSecsSinceEpoch() - 10;
}

bool AgentProcessSandbox::bothReport() const {
    return reports(QStringLiteral("metrics")) && reports(QStringLiteral("worker"));
}

void AgentProcessSandbox::stop(QProcess& agent) {
    // The destructor passes every agent here, including those a test has already stopped.
    if (agent.state() == QProcess::NotRunning)
        return;
    agent.terminate();
    if (!agent.waitForFinished(20'000)) {
        agent.kill();
        agent.waitForFinished();
    }
}

} // namespace tallowbay::test
