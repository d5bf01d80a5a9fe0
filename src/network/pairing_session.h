#pragma once

#include "shared/pairing_wire.h"

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

namespace tallowbay {

// The HTTP client of one pairing with the web console. Everything it holds lives in memory
// and dies with it: its own network access manager (no cache, no stored credentials) and its
// own cookie store, which nothing else shares, so no cookie passes from one pairing to the
// next. Only a 307 or 308 to the console's own origin over HTTPS (the redirect rule of the
// update channel) is followed, with the same method and body, at most mostRedirects times;
// any other redirect is an answer other than 200. So the password goes to the console's
// origin and nowhere else. Main thread only.
class PairingSession : public QObject {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{60'000};
    static constexpr int mostRedirects = 5;

    // origin: the console's origin text (scheme, host, optional port; no trailing slash).
    // authorities: certificate authorities trusted besides the system's (development only).
    // timeout: how long each request may go without any transfer.
    // proxy: what the connections to the console go through (none by default).
    PairingSession(QString origin, QList<QSslCertificate> authorities,
                   std::chrono::milliseconds timeout = defaultTimeout,
                   const QNetworkProxy& proxy = QNetworkProxy(QNetworkProxy::NoProxy));
    ~PairingSession() override;
    PairingSession(const PairingSession&) = delete;
    PairingSession& operator=(const PairingSession&) = delete;

    // Logs in with password ("admin/login"), then asks to pair this machine
    // ("admin/mac/pair"); the session cookie of the login answer authenticates the second
    // request. The tokens of an accepted answer. Throws PlatformError when a request gets no
    // HTTP answer (network, TLS, time-out, cancelled) or the pairing answer is not JSON, and
    // UpdateError::unavailable when an answer is refused: a status other than 200 (after a
    // refused login the pairing request is never sent), an answer larger than
    // maximumPairingAnswerBytes (cut off as soon as that shows), or an answer body that breaks
    // the rules of pairingTokens. A password that cannot be encoded is refused without a request.
    QCoro::Task<PairingTokens> exchange(QString password);

    // Cancels a request in flight, drops cached connections and credentials, and deletes every
    // cookie of the session's store. Only the first call does anything.
    void close();
    bool isClosed() const { return closed_; }

    // close() runs when owner is destroyed, so that a pairing in flight ends at once.
    void closeWith(QObject* owner);

    // The cookies the session's store holds now.
    QList<QNetworkCookie> cookies() const;

    // What the console answered when it refused a request for its status (the path and the
    // status, no secret); empty when no answer was refused that way.
    const QString& refusal() const { return refusal_; }

private:
    class CookieStore;

    QNetworkReply* post(const QUrl& url, const QByteArray& body);
    // Posts body to path of the origin and follows the answer's redirects as the class
    // allows; the last answer, which the caller deletes. Both are taken by value: the task
    // outlives the caller's expression. The body's copy shares the caller's buffer, so a wipe
    // of the caller's clears it too.
    QCoro::Task<QNetworkReply*> postFollowingRedirects(QString path, QByteArray body);

    QString origin_;
    QList<QSslCertificate> authorities_;
    QList<QSslCertificate> roots_; // the system's and the extra ones, read once per exchange
    std::chrono::milliseconds timeout_;
    QNetworkAccessManager* manager_;
    CookieStore* cookies_;
    QPointer<QNetworkReply> inFlight_;
    QString refusal_;
    bool closed_ = false;
};

} // namespace tallowbay
