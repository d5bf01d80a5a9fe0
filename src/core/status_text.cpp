#include "core/status_text.h"

#include <QStringList>

namespace tallowbay {

QString drainingStatusText() {
    return QStringLiteral("等待任务结束，暂不领取新任务…");
}

QString serviceLabel(const QString& service) {
    return service == QLatin1String("worker") ? QStringLiteral("任务") : QStringLiteral("采集");
}

QString serviceState(bool configured, bool running, const QJsonObject& status, double now) {
    if (!configured)
        return QStringLiteral("未配置");
    if (!running)
        return QStringLiteral("等待重连");
    const QJsonValue at = status.value(QLatin1String("at"));
    if (!at.isDouble() || now - at.toDouble() >= statusStaleAfterSeconds)
        return QStringLiteral("连接中");
    const QJsonValue busy = status.value(QLatin1String("busy"));
    if (busy.isBool() && busy.toBool())
        return QStringLiteral("执行中");
    return QStringLiteral("运行中");
}

QString statusLineText(const std::vector<ServiceObservation>& services, bool draining, double now) {
    if (draining)
        return drainingStatusText();
    QStringList parts;
    for (const ServiceObservation& service : services)
        parts.append(serviceLabel(service.name) +
                     serviceState(service.configured, service.running, service.status, now));
    return parts.join(QStringLiteral(" · "));
}

bool isHealthyForProbation(bool configured, const QJsonObject& status, double now) {
    if (!configured)
        return true;
    const QJsonValue at = status.value(QLatin1String("at"));
    const double reported = at.isDouble() ? at.toDouble() : 0.0;
    return reported > now - statusStaleAfterSeconds;
}

} // namespace tallowbay
