#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringView>

// The pairing rules that the agent and its fetch helper both apply: the body that carries the
// admin password, and what counts as a usable console token. Free functions, without any
// network or file access.
namespace tallowbay {

// The fewest user-perceived characters a console token may have.
inline constexpr qsizetype minimumTokenLength = 32;

// The two credentials a pairing answer carries.
struct PairingTokens {
    QString writeToken;  // the metrics service's, for its reports
    QString workerToken; // the worker's
};

// A string of at least minimumTokenLength user-perceived characters.
bool isUsableToken(const QJsonValue& value);

// The body of the login request: the JSON object {"password": password} in compact form, as
// Qt's JSON writer gives it. Built directly into one buffer of the exact size, so that no
// other buffer ever holds the password (the caller wipes this one after the request).
// password must be valid UTF-16 (no lone surrogate).
QByteArray loginBody(QStringView password);

} // namespace tallowbay
