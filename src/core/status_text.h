#pragma once

#include <QJsonObject>
#include <QString>

#include <vector>

// The texts the supervisor shows in the status line, and the freshness rule it shares with
// the probation check. Pure functions of their inputs: no files, no clock.
namespace tallowbay {

// A service status file whose "at" is this many seconds old or older is stale.
inline constexpr double statusStaleAfterSeconds = 45.0;

// Shown instead of the service texts while a drain is in progress.
QString drainingStatusText(); // "等待任务结束，暂不领取新任务…"

// The label of a service in the status line: "采集" for metrics, "任务" for worker.
QString serviceLabel(const QString& service);

// The state word of one service, first matching rule wins: not configured "未配置"; no running
// process "等待重连"; "at" not a number or stale "连接中"; "busy" the Boolean true "执行中";
// otherwise "运行中". status is the service's status file as read by readJSON.
QString serviceState(bool configured, bool running, const QJsonObject& status, double now);

// What the status line knows of one service.
struct ServiceObservation {
    QString name;
    bool configured = false;
    bool running = false;
    QJsonObject status;
};

// The whole status line: each service's label and state, joined by " · "; the drain text
// while draining.
QString statusLineText(const std::vector<ServiceObservation>& services, bool draining, double now);

// Health for the probation receipt: an unconfigured service is healthy; a configured one when
// its "at" (0 when missing or not a number) is later than now − 45 s. Whether its process
// runs is not looked at.
bool isHealthyForProbation(bool configured, const QJsonObject& status, double now);

} // namespace tallowbay
