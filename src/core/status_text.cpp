/*
 * Turns what is known of each service into a state, and the states into the text of the status
 * line. The overloads taking a JSON object or observations reduce their input and pass it to those
 * working on reports and states, so each rule is written once. The composer keeps the last text
 * with the inputs it was made from. The probation check reads the JSON itself and shares only the
 * age limit.
 */
#include "core/status_text.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace tallowbay {

QString drainingStatusText() {
    return QStringLiteral("等待任务结束，暂不领取新任务…");
}

StatusReport statusReportOf(const QJsonObject& status) {
    StatusReport report;
    const QJsonValue at = status.value(QLatin1String("at"));
    if (at.isDouble())
        report.at = at.toDouble();
    const QJsonValue busy = status.value(QLatin1String("busy"));
    report.busy = busy.isBool() && busy.toBool();
    return report;
}

ServiceState serviceStateOf(bool configured, bool running, const StatusReport& report, double now) {
    if (!configured)
        return ServiceState::notConfigured;
    if (!running)
        return ServiceState::waiting;
    // With now at 100, an "at" of 55 is 45 seconds old and already stale, while 56 is still fresh.
    // An "at" later than now gives a negative age and counts as fresh.
    if (!report.at || now - *report.at >= statusStaleAfterSeconds)
        return ServiceState::connecting;
    if (report.busy)
        return ServiceState::working;
    return ServiceState::running;
}

ServiceState serviceStateOf(bool configured, bool running, const QJsonObject& status, double now) {
    return serviceStateOf(configured, running, statusReportOf(status), now);
}

QString serviceStateWord(ServiceState state) {
    switch (state) {
    case ServiceState::notConfigured:
        return QStringLiteral("未配置");
    case ServiceState::waiting:
        return QStringLiteral("等待重连");
    case ServiceState::connecting:
        return QStringLiteral("连接中");
    case ServiceState::working:
        return QStringLiteral("执行中");
    case ServiceState::running:
        break;
    }
    // Reached by running through its break; returning here also gives the function a result for a
    // value outside the enumeration.
    return QStringLiteral("运行中");
}

QString serviceState(bool configured, bool running, const QJsonObject& status, double now) {
    return serviceStateWord(serviceStateOf(configured, running, status, now));
}

QString statusLineText(std::span<const Service> services, std::span<const ServiceState> states,
                       bool draining) {
    if (draining)
        return drainingStatusText();
    QStringList parts;
    // Services and states are paired by position, and the shorter list decides where the line
    // ends.
    for (std::size_t i = 0; i < services.size() && i < states.size(); ++i)
        parts.append(serviceLabel(services[i]) + serviceStateWord(states[i]));
    return parts.join(QStringLiteral(" · "));
}

QString statusLineText(const std::vector<ServiceObservation>& services, bool draining, double now) {
    std::vector<Service> order;
    std::vector<ServiceState> states;
    for (const ServiceObservation& service : services) {
        order.push_back(service.service);
        states.push_back(serviceStateOf(service.configured, service.running, service.status, now));
    }
    return statusLineText(order, states, draining);
}

StatusLineComposer::StatusLineComposer()
    : StatusLineComposer(std::vector<Service>(allServices.begin(), allServices.end())) {}

StatusLineComposer::StatusLineComposer(std::vector<Service> services)
    : services_(std::move(services)) {}

const QString& StatusLineComposer::compose(std::span<const ServiceState> states, bool draining) {
    // composed_ makes the first call build the text even when its arguments equal the initial
    // members, as with no states and no drain. Given both ends of each range, std::equal also
    // treats lists of different length as different.
    const bool same = composed_ && draining == draining_ &&
                      std::equal(states.begin(), states.end(), states_.begin(), states_.end());
    if (!same) {
        composed_ = true;
        draining_ = draining;
        states_.assign(states.begin(), states.end());
        text_ = statusLineText(services_, states, draining);
    }
    // The reference is to the member, so a later call that composes again changes the text the
    // caller sees through it.
    return text_;
}

bool isHealthyForProbation(bool configured, const QJsonObject& status, double now) {
    if (!configured)
        return true;
    const QJsonValue at = status.value(QLatin1String("at"));
    const double reported = at.isDouble() ? at.toDouble() : 0.0;
    // Strictly later, so the boundary agrees with serviceStateOf: with now at 100, an "at" of 55
    // is unhealthy and 56 healthy.
    return reported > now - statusStaleAfterSeconds;
}

} // namespace tallowbay
