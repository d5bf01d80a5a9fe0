#include "pairing/pairing_rules.h"

#include "core/update_error.h"
#include "settings/text_rules.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

namespace tallowbay {
namespace {

const QString writeTokenKey = QStringLiteral("write_token");
const QString workerTokenKey = QStringLiteral("worker_token");

} // namespace

QString metricsEndpoint(const QString& origin) {
    return origin + QStringLiteral("/v1/metrics");
}

bool isUsableToken(const QJsonValue& value) {
    return value.isString() && userPerceivedLength(value.toString()) >= minimumTokenLength;
}

PairingTokens pairingTokens(const QByteArray& body) {
    // Qt's parser would let broken UTF-8 through as replacement characters, which would then
    // be stored as part of a token the console never issued.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(body);
    if (utf8.hasError())
        throw PlatformError("the pairing answer is not UTF-8");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw PlatformError(error.errorString().toStdString());
    if (!document.isObject())
        throw UpdateError(UpdateError::unavailable);
    const QJsonObject answer = document.object();
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (!it.value().isString())
            throw UpdateError(UpdateError::unavailable);
    }
    const QJsonValue writeToken = answer.value(writeTokenKey);
    const QJsonValue workerToken = answer.value(workerTokenKey);
    if (!isUsableToken(writeToken) || !isUsableToken(workerToken))
        throw UpdateError(UpdateError::unavailable);
    return {writeToken.toString(), workerToken.toString()};
}

QJsonObject pairedWorkerConfiguration(QJsonObject current, const QString& origin,
                                      const QString& workerToken) {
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
    return endpoint.isString() && endpoint.toString() == metricsEndpoint(origin) &&
           isUsableToken(legacy.value(writeTokenKey));
}

} // namespace tallowbay
