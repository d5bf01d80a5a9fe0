/*
 * Turns the raw body into two tokens in stages, encoding, syntax, shape, then token rules, each
 * throwing before the next runs, so a caller gets both tokens or an exception.
 */
#include "network/pairing_answer.h"

#include "platform/platform_error.h"
#include "shared/update_error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

namespace tallowbay {

PairingTokens pairingTokens(const QByteArray& body) {
    // Qt's parser would let broken UTF-8 through as replacement characters, which would then
    // be stored as part of a token the console never issued.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(body);
    // Stateless makes a sequence cut off at the body's end an error too, not input still awaited.
    if (utf8.hasError())
        throw PlatformError("the pairing answer is not UTF-8");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw PlatformError(error.errorString().toStdString());
    if (!document.isObject())
        throw UpdateError(UpdateError::unavailable);
    const QJsonObject answer = document.object();
    // Ignored members count too: an extra "n":1 refuses the whole answer.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (!it.value().isString())
            throw UpdateError(UpdateError::unavailable);
    }
    // A missing key yields an Undefined value, so {}, which passes the loop, is left to
    // isUsableToken.
    const QJsonValue writeToken = answer.value(QLatin1StringView("write_token"));
    const QJsonValue workerToken = answer.value(QLatin1StringView("worker_token"));
    if (!isUsableToken(writeToken) || !isUsableToken(workerToken))
        throw UpdateError(UpdateError::unavailable);
    return {writeToken.toString(), workerToken.toString()};
}

} // namespace tallowbay
