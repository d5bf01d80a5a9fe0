#pragma once

#include "shared/pairing_wire.h"

#include <QJsonObject>
#include <QString>

// What pairing and the legacy import accept and write, as free functions without any
// network or file access. The rules the fetch helper applies too (the login body, what a
// usable token is) are in shared/pairing_wire.h.
namespace tallowbay {

// Where the metrics service reports for a console origin: the origin text followed by
// "/v1/metrics" (the origin has no trailing slash, so no slash is doubled).
QString metricsEndpoint(const QString& origin);

// voice-worker.json after a pairing: current with "endpoint" set to the origin and
// "worker_token" to the new token; "mode" stays as it is, of whatever type, and becomes
// "workspace-write" only when missing; every other member stays.
QJsonObject pairedWorkerConfiguration(QJsonObject current, const QString& origin,
                                      const QString& workerToken);

// metrics.json after a pairing: exactly "endpoint" and "write_token".
QJsonObject pairedMetricsConfiguration(const QString& origin, const QString& writeToken);

// Whether a legacy collector configuration may become metrics.json: its "endpoint" is exactly
// the metrics endpoint of origin (plain text equality: no trimming, case folding or URL
// normalisation) and its "write_token" is a usable token. Other members are not looked at.
bool isImportableLegacyConfiguration(const QJsonObject& legacy, const QString& origin);

} // namespace tallowbay
