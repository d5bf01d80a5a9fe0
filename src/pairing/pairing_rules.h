#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringView>

// What pairing and the legacy import accept and write, as free functions without any
// network or file access.
namespace tallowbay {

// The fewest user-perceived characters a console token may have.
inline constexpr qsizetype minimumTokenLength = 32;

// The two credentials a pairing answer carries.
struct PairingTokens {
    QString writeToken;  // the metrics service's, for its reports
    QString workerToken; // the worker's
};

// Where the metrics service reports for a console origin: the origin text followed by
// "/v1/metrics" (the origin has no trailing slash, so no slash is doubled).
QString metricsEndpoint(const QString& origin);

// A string of at least minimumTokenLength user-perceived characters.
bool isUsableToken(const QJsonValue& value);

// The body of the login request: the JSON object {"password": password} in compact form, as
// Qt's JSON writer gives it. Built directly into one buffer of the exact size, so that no
// other buffer ever holds the password (the caller wipes this one after the request).
// password must be valid UTF-16 (no lone surrogate).
QByteArray loginBody(QStringView password);

// The tokens of the body of a pairing answer. The body must be JSON whose top level is an
// object all of whose values are strings, holding a usable "write_token" and "worker_token";
// other string members are ignored. Throws PlatformError when the body is not JSON (or not
// UTF-8), UpdateError::unavailable when it breaks any other rule.
PairingTokens pairingTokens(const QByteArray& body);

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
