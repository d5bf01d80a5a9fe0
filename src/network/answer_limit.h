#pragma once

#include <QtGlobal>

class QNetworkReply;

// A bound on how much of an answer a request reads: the answers of pairing are small by
// nature, and one that keeps coming (a broken or hostile server) must not grow the agent.
namespace tallowbay {

// The most bytes of a pairing answer's body that are read: a few hundred are usual.
inline constexpr qint64 maximumPairingAnswerBytes = 64 * 1024;

// Makes reply abort as soon as its body is known to exceed maximum bytes: a declared length
// above it, or more bytes arriving. Qt holds at most a little more than maximum of the body
// meanwhile. Call right after the request was sent.
void limitAnswer(QNetworkReply* reply, qint64 maximum);

// Whether limitAnswer aborted reply because its answer was too large.
bool answerTooLarge(const QNetworkReply& reply);

} // namespace tallowbay
