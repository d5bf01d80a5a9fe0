#pragma once

#include <QString>

#include <array>
#include <cstddef>

class QDebug;

// The services the agent supervises, one row each: the facts the supervisor, the status line,
// the file locations and the self-test need of a service are in its row. A service is named
// by its enumerator, never by a text, so no name outside the table can reach a file location,
// and an enumerator without a row fails to compile (the rows are a switch without a default).
namespace tallowbay {

enum class Service { metrics, worker };

// Every service, in the order in which every supervision step visits them and the status
// line shows them.
inline constexpr std::array<Service, 2> allServices{Service::metrics, Service::worker};
inline constexpr std::size_t serviceCount = allServices.size();

// The environment a service starts with, beside TALLOWBAY_SESSION.
enum class ServiceEnvironment {
    runtime,     // the interpreter's environment (pythonEnv)
    providerKey, // that and the chosen chat provider's key from its configuration
};

struct ServiceRow {
    const char* name;              // its status file (name.json) and log file (name.log)
    const char* configurationFile; // in the configuration root; its existence configures it
    const char* script;            // in Resources, run by the interpreter
    const char* label;             // UTF-8: its part of the status line, before its state
    ServiceEnvironment environment;
    // The self-test imports the script (without ".py") as a module of Resources.
    bool importedBySelfTest;
};

constexpr ServiceRow serviceRow(Service service) {
    switch (service) {
    case Service::metrics:
        return {.name = "metrics",
                .configurationFile = "metrics.json",
                .script = "agent.py",
                .label = "采集",
                .environment = ServiceEnvironment::runtime,
                .importedBySelfTest = false};
    case Service::worker:
        return {.name = "worker",
                .configurationFile = "voice-worker.json",
                .script = "mac_voice_worker.py",
                .label = "任务",
                .environment = ServiceEnvironment::providerKey,
                .importedBySelfTest = true};
    }
    return {}; // not reached: every enumerator has its row above
}

QString serviceName(Service service);
QString serviceLabel(Service service); // "采集" for metrics, "任务" for worker
QString configurationFileName(Service service);
QString scriptFileName(Service service);

// Diagnostics name a service by its name.
QDebug operator<<(QDebug debug, Service service);

} // namespace tallowbay
