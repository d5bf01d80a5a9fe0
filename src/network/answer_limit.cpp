#include "network/answer_limit.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

namespace tallowbay {
namespace {

constexpr char tooLargeProperty[] = "tallowbayAnswerTooLarge";

} // namespace

void limitAnswer(QNetworkReply* reply, qint64 maximum) {
    // Qt stops reading from the connection while this much is waiting unread, so an answer
    // that nobody reads (the login's) cannot pile up between two checks either; one byte more
    // than allowed, so that an oversized answer shows as such instead of stalling.
    reply->setReadBufferSize(maximum + 1);
    const auto check = [reply, maximum](qint64 received, qint64 total) {
        if ((received <= maximum && total <= maximum) || answerTooLarge(*reply))
            return;
        reply->setProperty(tooLargeProperty, true);
        // A waiting task resumes inside abort (the reply finishes there): nothing may follow.
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        check(0, length.isValid() ? length.toLongLong() : -1);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
}

bool answerTooLarge(const QNetworkReply& reply) {
    return reply.property(tooLargeProperty).toBool();
}

} // namespace tallowbay
