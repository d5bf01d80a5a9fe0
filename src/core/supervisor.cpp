// The supervision loop: `tick` watches the two services, restarts them, writes the status
// line, completes drains and confirms a probation; `start` launches one service.
#include "core/app_delegate.h"
#include "core/constants.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "core/state_files.h"
#include "core/status_text.h"
#include "platform/clock.h"
#include "platform/desktop.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr double restartDelaySeconds = 15.0;     // after an exit was seen
constexpr double failedStartDelaySeconds = 30.0; // after a launch or log failure
// How long `start` waits for the child to reach exec (or fail to). Exec normally takes
// milliseconds; the bound only keeps a hung file system from freezing the agent.
constexpr int launchWaitMilliseconds = 10'000;

QString serviceName(const char* service) {
    return QString::fromLatin1(service);
}

bool isRunning(const QProcess* process) {
    return process->state() != QProcess::NotRunning;
}

QProcessEnvironment processEnvironment(const Environment& environment) {
    QProcessEnvironment result;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

// Runs in the child between fork and exec, so it makes only async-signal-safe calls: the log
// descriptor becomes standard output and standard error. The descriptor itself is
// close-on-exec, so it is gone from the service once exec succeeds and never reaches any
// other child. Should it already be 1 or 2 (the agent started with those closed), dup2 would
// be a no-op, so its close-on-exec flag is cleared instead.
void attachLog(int fd) noexcept {
    if (fd == STDOUT_FILENO)
        (void)::fcntl(fd, F_SETFD, 0);
    else
        (void)::dup2(fd, STDOUT_FILENO);
    if (fd == STDERR_FILENO)
        (void)::fcntl(fd, F_SETFD, 0);
    else
        (void)::dup2(fd, STDERR_FILENO);
}

void closeLogHandle(std::map<QString, int>& handles, const QString& name) {
    const auto it = handles.find(name);
    if (it == handles.end())
        return;
    (void)::close(it->second); // a close error only drops the handle
    handles.erase(it);
}

// Writes the ready receipt once every configured service reports fresh status and the
// hand-over receipt names this version.
void confirmProbation(AppDelegate& agent) {
    const double now = agent.platform.clock.now();
    for (const char* service : serviceNames) {
        const QString name = serviceName(service);
        const bool configured = QFileInfo::exists(agent.config(name));
        const QJsonObject status =
            configured ? readJSON(statusFilePath(agent.session, name)) : QJsonObject();
        if (!isHealthyForProbation(configured, status, now))
            return;
    }
    const QJsonObject attempt = readJSON(handOverReceiptPath());
    const QJsonValue version = attempt.value(QLatin1String("version"));
    const QJsonValue nonce = attempt.value(QLatin1String("nonce"));
    if (!version.isString() || version.toString() != QString::fromUtf8(appVersion) ||
        !nonce.isString())
        return;
    try {
        atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
    } catch (...) {
        // Retried on the next tick; the updater rolls back if no receipt comes in time.
        agent.updateLine->setText(QStringLiteral("启动自检确认失败，等待回退"));
        return;
    }
    removeQuietly(probationFilePath(agent.session));
    agent.receiptWritten = true;
}

} // namespace

void AppDelegate::start(const QString& name) {
    if (draining)
        return;
    const QString configuration = config(name);
    if (!QFileInfo::exists(configuration))
        return;
    if (processes.contains(name))
        return;
    if (const auto due = retryAt.find(name);
        due != retryAt.end() && due->second > platform.clock.now())
        return;

    const auto postpone = [&] { retryAt[name] = platform.clock.now() + failedStartDelaySeconds; };

    Environment environment;
    try {
        environment = name == QLatin1String("worker")
                          ? workerEnvironment(resources, readJSON(configuration), platform.secrets)
                          : pythonEnv(resources);
    } catch (...) {
        postpone();
        return;
    }
    environment.insert(QStringLiteral("TALLOWBAY_SESSION"), session);

    const QString log = logFilePath(name);
    cutLog(log);
    closeLogHandle(logHandles, name);
    const int fd = openLog(log);
    if (fd < 0) {
        postpone();
        return;
    }
    logHandles[name] = fd;

    auto* process = new QProcess(this);
    process->setProgram(pythonURL(resources));
    process->setArguments(
        {serviceScriptPath(resources, name), QStringLiteral("--config"), configuration});
    process->setProcessEnvironment(processEnvironment(environment));
    process->setWorkingDirectory(configRoot);
    // No pipes at all: standard input is the agent's, both output streams the log.
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setChildProcessModifier([fd] { attachLog(fd); });
    process->start();
    if (!process->waitForStarted(launchWaitMilliseconds) && !isRunning(process)) {
        delete process;
        closeLogHandle(logHandles, name);
        postpone();
        return;
    }
    processes[name] = process;
}

void AppDelegate::tick() {
    for (const char* service : serviceNames) {
        const QString name = serviceName(service);
        if (const auto it = processes.find(name); it != processes.end() && !isRunning(it->second)) {
            // Nothing is connected to the process's signals, so it can go at once.
            delete it->second;
            processes.erase(it);
            closeLogHandle(logHandles, name);
            retryAt[name] = platform.clock.now() + restartDelaySeconds;
        }
        start(name);
    }

    std::vector<ServiceObservation> observed;
    if (!draining) {
        for (const char* service : serviceNames) {
            ServiceObservation one;
            one.name = serviceName(service);
            one.configured = QFileInfo::exists(config(one.name));
            const auto it = processes.find(one.name);
            one.running = it != processes.end() && isRunning(it->second);
            if (one.configured && one.running)
                one.status = readJSON(statusFilePath(session, one.name));
            observed.push_back(std::move(one));
        }
    }
    statusLine->setText(statusLineText(observed, draining, platform.clock.now()));

    if (draining && processes.empty()) {
        if (staged) {
            installStaged();
        } else if (quitWhenDrained) {
            platform.desktop.requestTerminate();
        } else {
            draining = false;
            removeQuietly(drainFilePath(session));
            if (settingsWhenDrained) {
                settingsWhenDrained = false;
                if (note)
                    note->setText(QStringLiteral("配置已保存，正在重新连接。"));
            }
            tick(); // starts what is due; `draining` is false now, so this nests only once
        }
    }

    if (!receiptWritten)
        confirmProbation(*this);
}

} // namespace tallowbay
