// The supervision loop: `tick` watches the two services, restarts them, writes the status
// line, completes drains and confirms a probation; `start` launches one service.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/drain_outcome.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "core/services.h"
#include "core/state_files.h"
#include "core/status_text.h"
#include "core/tick_trace.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/process_control.h"

#include <QAction>
#include <QLabel>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tallowbay {
namespace {

constexpr double restartDelaySeconds = 15.0;     // after an exit was seen
constexpr double failedStartDelaySeconds = 30.0; // after a launch or log failure

const QString receiptFailedText = QStringLiteral("启动自检确认失败，等待回退");

// What one tick learns from the files it looks at, each looked at once however many steps
// ask: whether a service's configuration file exists, and what its status file holds. Services
// by their place in the agent's list.
class TickFiles {
public:
    explicit TickFiles(AppDelegate& agent) : agent_(agent) {}

    bool configured(std::size_t service) {
        Entry& entry = entries_[service];
        if (!entry.configured)
            entry.configured =
                configurationExists(agent_.serviceFiles[service].encodedConfiguration);
        return *entry.configured;
    }
    const QJsonObject& status(std::size_t service) {
        Entry& entry = entries_[service];
        if (!entry.status) {
            StatusFile& file = agent_.serviceFiles[service].status;
            if (!entry.refreshed)
                file.refresh();
            entry.refreshed = true;
            entry.status = &file.object();
        }
        return **entry.status;
    }
    // What the status line reads of the status file; its object is parsed only for a step
    // that asks for it.
    const StatusReport& report(std::size_t service) {
        Entry& entry = entries_[service];
        if (!entry.refreshed) {
            agent_.serviceFiles[service].status.refresh();
            entry.refreshed = true;
        }
        return agent_.serviceFiles[service].status.report();
    }

private:
    struct Entry {
        std::optional<bool> configured;
        bool refreshed = false; // the status file's bytes read in this tick
        std::optional<const QJsonObject*> status;
    };
    AppDelegate& agent_;
    std::array<Entry, serviceCount> entries_{};
};

// Writes the ready receipt once every configured service reports fresh status and the
// hand-over receipt names this version.
void confirmProbation(AppDelegate& agent, TickFiles& files) {
    const double now = agent.platform.clock.now();
    for (std::size_t service = 0; service < agent.serviceFiles.size(); ++service) {
        const bool configured = files.configured(service);
        if (!isHealthyForProbation(configured, configured ? files.status(service) : QJsonObject(),
                                   now))
            return;
    }
    const QJsonObject attempt = readJSON(handOverReceiptPath());
    const QJsonValue version = attempt.value(QLatin1String("version"));
    const QJsonValue nonce = attempt.value(QLatin1String("nonce"));
    if (!version.isString() || version.toString() != agent.constants.version || !nonce.isString())
        return;
    try {
        atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
    } catch (...) {
        // Retried on the next tick; the updater rolls back if no receipt comes in time. Said
        // once per run of failures: the update line shows the failure until a write succeeds.
        if (agent.updateLine->text() != receiptFailedText)
            qCWarning(coreLog) << "cannot write the ready receipt:" << currentErrorText();
        agent.updateLine->setText(receiptFailedText);
        return;
    }
    qCInfo(coreLog) << "services are up: the ready receipt of" << agent.constants.version
                    << "is written";
    removeQuietly(probationFilePath(agent.session));
    agent.receiptWritten = true;
}

} // namespace

void AppDelegate::start(Service service) {
    // Nothing starts once the agent is on its way out, nor while a drain is in progress.
    // The tests that need no file come first: a running service costs no look at its
    // configuration file.
    if (terminating || draining)
        return;
    if (processes.contains(service))
        return;
    if (const auto due = retryAt.find(service);
        due != retryAt.end() && due->second > platform.clock.now())
        return;
    const QString configuration = config(service);
    if (!configurationExists(configuration))
        return;

    // A service left running by an earlier agent of this session (one that was killed, or
    // a rejected version the updater ended) would be a second copy taking the same tasks
    // with the same token: wait until it has gone, looking again on every tick.
    const QStringList commandTail{QStringLiteral("--config"), configuration};
    if (!platform.processes
             .processesMatching(commandTail, QStringLiteral("TALLOWBAY_SESSION=") + session)
             .isEmpty())
        return;

    const auto postpone = [&] {
        retryAt[service] = platform.clock.now() + failedStartDelaySeconds;
    };

    Environment environment;
    try {
        switch (serviceRow(service).environment) {
        case ServiceEnvironment::runtime:
            environment = pythonEnv(resources);
            break;
        case ServiceEnvironment::providerKey:
            environment = workerEnvironment(resources, readJSON(configuration), platform.secrets,
                                            constants.keychainPrefix());
            break;
        }
    } catch (...) {
        qCWarning(coreLog) << "cannot prepare the environment of" << service
                           << "(retried in 30 s):" << currentErrorText();
        postpone();
        return;
    }
    environment.insert(QStringLiteral("TALLOWBAY_SESSION"), session);

    const QString log = logFilePath(service);
    cutLog(log);
    logHandles.erase(service);
    UniqueFd fd = openLog(log);
    if (!fd) {
        qCWarning(coreLog) << "cannot open the log" << log << "of" << service
                           << "(retried in 30 s):" << std::strerror(errno);
        postpone();
        return;
    }
    // The agent keeps the log open while the service runs; the child gets its own copy.
    const int output = fd.get();
    logHandles[service] = std::move(fd);

    ChildProcess::Launch launch;
    launch.program = pythonURL(resources);
    launch.arguments = {serviceScriptPath(resources, service), QStringLiteral("--config"),
                        configuration};
    launch.environment = environmentEntries(environment);
    launch.workingDirectory = configRoot;
    // Standard input is the agent's; both output streams go to the log.
    launch.outputDescriptor = output;
    try {
        processes[service] = ChildProcess::start(launch);
    } catch (...) {
        qCWarning(coreLog) << "cannot start" << service
                           << "(retried in 30 s):" << currentErrorText();
        logHandles.erase(service);
        postpone();
    }
}

void AppDelegate::tick() {
    const TickTraceMark traced; // the step's start now, its end on the way out
    for (const Service service : allServices) {
        if (const auto it = processes.find(service);
            it != processes.end() && !it->second->isRunning()) {
            processes.erase(it);
            logHandles.erase(service);
            retryAt[service] = platform.clock.now() + restartDelaySeconds;
            qCInfo(coreLog) << service << "has exited; restarting it in 15 s unless draining";
        }
        start(service);
    }

    // The status line: composed again only when a service's state changed, and set only
    // when it differs from what the line shows (a drain request sets it too).
    TickFiles files(*this);
    std::array<ServiceState, serviceCount> states{};
    if (!draining) {
        const double now = platform.clock.now();
        for (std::size_t service = 0; service < serviceFiles.size(); ++service) {
            const bool configured = files.configured(service);
            // The supervision step above has just asked every recorded process whether it
            // runs and dropped the ended ones; what it kept, or started since, is running.
            const bool running = processes.contains(serviceFiles[service].service);
            states[service] =
                serviceStateOf(configured, running,
                               configured && running ? files.report(service) : StatusReport(), now);
        }
    }
    const QString& text = statusComposer.compose(draining ? std::span<const ServiceState>()
                                                          : std::span<const ServiceState>(states),
                                                 draining);
    if (statusLine->text() != text)
        statusLine->setText(text);

    // Drain completion: decided from the state record, carried out in one place.
    if (const DrainOutcome outcome = drainOutcome(drainRecord()); outcome != DrainOutcome::none)
        endDrain(outcome);
    else if (draining && rollbackWhenDrained && !processes.empty())
        // A rejected version's services are not waited for: nobody would end them otherwise.
        endServicesForRollback();

    // Only the probation launch of a newly installed version has a receipt to confirm.
    // A version that is being rolled back confirms nothing any more.
    if (probation && !receiptWritten && !rollbackWhenDrained)
        confirmProbation(*this, files);
    // Whether an updater still watches the hand-over, or this agent has to finish it.
    if (handOverPending)
        watchHandOver();
}

DrainRecord AppDelegate::drainRecord() const {
    return {.draining = draining,
            .servicesLeft = !processes.empty(),
            .terminating = terminating,
            .installing = installing,
            .rollbackWhenDrained = rollbackWhenDrained,
            .staged = staged.has_value(),
            .quitWhenDrained = quitWhenDrained,
            .settingsWhenDrained = settingsWhenDrained};
}

void AppDelegate::endDrain(DrainOutcome outcome) {
    switch (outcome) {
    case DrainOutcome::none:
        return;
    case DrainOutcome::rollBack:
        rollBackInstalled();
        return;
    case DrainOutcome::install:
        installStaged();
        return;
    case DrainOutcome::quit:
        platform.desktop.requestTerminate();
        return;
    case DrainOutcome::settings:
    case DrainOutcome::resume:
        draining = false;
        removeQuietly(drainFilePath(session));
        if (outcome == DrainOutcome::settings) {
            settingsWhenDrained = false;
            if (note)
                note->setText(QStringLiteral("配置已保存，正在重新连接。"));
        }
        tick(); // starts what is due; `draining` is false now, so this nests only once
        return;
    }
}

} // namespace tallowbay
