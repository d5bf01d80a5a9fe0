#pragma once

#include "core/services.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <span>
#include <vector>

// The texts the supervisor shows in the status line, and the freshness rule it shares with
// the probation check. Pure functions of their inputs: no files, no clock.
namespace tallowbay {

// A service status file whose "at" is this many seconds old or older is stale.
inline constexpr double statusStaleAfterSeconds = 45.0;

// Shown instead of the service texts while a drain is in progress.
QString drainingStatusText(); // "等待任务结束，暂不领取新任务…"

// The state of one service in the status line, first matching rule wins: not configured; no
// running process (waiting to reconnect); "at" not a number or stale (connecting); "busy" the
// Boolean true (working); otherwise running. status is the service's status file as read by
// readJSON.
enum class ServiceState { notConfigured, waiting, connecting, working, running };
ServiceState serviceStateOf(bool configured, bool running, const QJsonObject& status, double now);

// What the status line reads of a status file: "at" when it is a number, and whether "busy"
// is the Boolean true.
struct StatusReport {
    std::optional<double> at;
    bool busy = false;
};
StatusReport statusReportOf(const QJsonObject& status);
ServiceState serviceStateOf(bool configured, bool running, const StatusReport& report, double now);

// The word of a state: "未配置", "等待重连", "连接中", "执行中", "运行中".
QString serviceStateWord(ServiceState state);

// The word of one service's state, as serviceStateOf decides it.
QString serviceState(bool configured, bool running, const QJsonObject& status, double now);

// What the status line knows of one service.
struct ServiceObservation {
    Service service;
    bool configured = false;
    bool running = false;
    QJsonObject status;
};

// The whole status line: each service's label and state, joined by " · "; the drain text
// while draining.
QString statusLineText(const std::vector<ServiceObservation>& services, bool draining, double now);

// The status line of the services, in the order given, from their states: each service's
// label and state word, joined by " · "; the drain text while draining.
QString statusLineText(std::span<const Service> services, std::span<const ServiceState> states,
                       bool draining);

// The status line as the supervisor keeps it: the text is composed again only when the
// draining flag or a service's state differs from the last call's, so that a tick that
// changes nothing builds no text.
class StatusLineComposer {
public:
    // For the services of the agent, in their order; or for those named.
    StatusLineComposer();
    explicit StatusLineComposer(std::vector<Service> services);

    // The text for the services' states, given in their order (none while draining).
    const QString& compose(std::span<const ServiceState> states, bool draining);

private:
    std::vector<Service> services_;
    bool composed_ = false;
    bool draining_ = false;
    std::vector<ServiceState> states_;
    QString text_;
};

// Health for the probation receipt: an unconfigured service is healthy; a configured one when
// its "at" (0 when missing or not a number) is later than now − 45 s. Whether its process
// runs is not looked at.
bool isHealthyForProbation(bool configured, const QJsonObject& status, double now);

} // namespace tallowbay
