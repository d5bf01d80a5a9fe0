/*
 * Builds the two JSON objects a pairing writes and checks a legacy one for import. The written
 * metrics object and the check both take the address from metricsEndpoint, so they agree for the
 * same origin.
 */
#include "pairing/pairing_rules.h"

#include <QJsonValue>

namespace tallowbay {
namespace {

const QString writeTokenKey = QStringLiteral("write_token");
const QString workerTokenKey = QStringLiteral("worker_token");

} // namespace

QString metricsEndpoint(const QString& origin) {
    return origin + QStringLiteral("/v1/metrics");
}

QJsonObject pairedWorkerConfiguration(QJsonObject current, const QString& origin,
                                      const QString& workerToken) {
    // insert replaces a value already under its key, so pairing again overwrites the old origin
    // and token.
    current.insert(QStringLiteral("endpoint"), origin);
    current.insert(workerTokenKey, workerToken);
    if (!current.contains(QStringLiteral("mode")))
        current.insert(QStringLiteral("mode"), QStringLiteral("workspace-write"));
    return current;
}

QJsonObject pairedMetricsConfiguration(const QString& origin, const QString& writeToken) {
    return QJsonObject{{QStringLiteral("endpoint"), metricsEndpoint(origin)},
                       {writeTokenKey, writeToken}};
}

bool isImportableLegacyConfiguration(const QJsonObject& legacy, const QString& origin) {
    const QJsonValue endpoint = legacy.value(QStringLiteral("endpoint"));
    // A missing endpoint is undefined, not a string, and fails here before the token is checked;
    // so does "/v1/metrics/" with its extra slash.
    return endpoint.isString() && endpoint.toString() == metricsEndpoint(origin) &&
           isUsableToken(legacy.value(writeTokenKey));
}

} // namespace tallowbay
