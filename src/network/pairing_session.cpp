#include "network/pairing_session.h"

#include "network/answer_limit.h"
#include "network/http_answers.h"
#include "network/network_log.h"
#include "network/pairing_answer.h"
#include "network/redirect_policy.h"
#include "network/trusted_roots.h"
#include "platform/platform_error.h"
#include "shared/secret_wipe.h"
#include "shared/update_error.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <optional>

namespace tallowbay {
namespace {

struct DeleteLater {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyHandle = std::unique_ptr<QNetworkReply, DeleteLater>;

// The status of a finished reply; throws for a transport error, and for any status but 200.
// An answer cut off for its size is refused as an answer, not as a network failure.
// A refusal for its status is described in refusal.
void requireOk(QNetworkReply& reply, QString& refusal) {
    if (answerTooLarge(reply))
        throw UpdateError(UpdateError::unavailable);
    if (isTransportError(reply.error()))
        throw PlatformError(reply.errorString().toStdString());
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() != 200) {
        // The detail the refusal carries no further; the path and status hold no secret.
        refusal = QStringLiteral("the console answered \"%1\" with HTTP status %2")
                      .arg(reply.url().path())
                      .arg(status.toInt());
        qCInfo(pairingNetworkLog).noquote() << refusal;
        throw UpdateError(UpdateError::unavailable);
    }
}

// Where a finished reply redirects to, when the session follows it: a 307 or 308 (which keep
// the method and the body) whose target passes the update channel's redirect rule, that is
// HTTPS to the console's own host and port. Nothing for any other answer.
std::optional<QUrl> followedRedirect(const QNetworkReply& reply, const QUrl& origin) {
    if (answerTooLarge(reply) || isTransportError(reply.error()))
        return std::nullopt;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 307 && status != 308)
        return std::nullopt;
    const QUrl location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!location.isValid() || location.isEmpty())
        return std::nullopt;
    const QUrl target = reply.url().resolved(location);
    if (!mayFollowRedirect(target, origin))
        return std::nullopt;
    return target;
}

} // namespace

// A cookie jar in memory (Qt's jar never stores anything on disk) whose whole content can be
// listed and deleted from outside.
class PairingSession::CookieStore : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::QNetworkCookieJar;
};

PairingSession::PairingSession(QString origin, QList<QSslCertificate> authorities,
                               std::chrono::milliseconds timeout, const QNetworkProxy& proxy)
    : origin_(std::move(origin)), authorities_(std::move(authorities)), timeout_(timeout),
      manager_(new QNetworkAccessManager), cookies_(new CookieStore) {
    // The manager takes the store over; no cache is set, so nothing reaches the disk.
    manager_->setCookieJar(cookies_);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Set always, "none" included, so that Qt never looks for a proxy of its own.
    manager_->setProxy(proxy);
}

PairingSession::~PairingSession() {
    close();
    // A task waiting for a reply resumes inside the reply's own finished signal, and may end
    // this session right there: the manager, and the replies it owns, go once that is over.
    manager_->deleteLater();
}

void PairingSession::closeWith(QObject* owner) {
    connect(owner, &QObject::destroyed, this, [this] { close(); });
}

QNetworkReply* PairingSession::post(const QUrl& url, const QByteArray& body) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Origin", origin_.toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    request.setSslConfiguration(tlsConfigurationTrusting(roots_));
    QNetworkReply* reply = manager_->post(request, body);
    // Both answers are small: a login or pairing answer that keeps coming is cut off.
    limitAnswer(reply, maximumPairingAnswerBytes);
    inFlight_ = reply;
    return reply;
}

QCoro::Task<QNetworkReply*> PairingSession::postFollowingRedirects(QString path, QByteArray body) {
    const QUrl origin(origin_);
    QUrl url(origin_ + QStringLiteral("/") + path);
    for (int redirects = 0;; ++redirects) {
        ReplyHandle reply(post(url, body));
        // Awaited through a named pointer: no temporary of the awaited expression spans the
        // suspension (GCC 12 destroys those twice).
        QNetworkReply* waiting = reply.get();
        co_await waiting;
        const std::optional<QUrl> next = followedRedirect(*reply, origin);
        if (!next || redirects == mostRedirects)
            co_return reply.release();
        if (closed_)
            throw PlatformError("the pairing was cancelled");
        // Paths only: a query could carry anything.
        qCInfo(pairingNetworkLog).noquote()
            << "the console redirects" << url.path() << "to" << next->path() << "with HTTP status"
            << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        url = *next;
    }
}

QCoro::Task<PairingTokens> PairingSession::exchange(QString password) {
    // The password's buffer is cleared on every way out, the early ones included.
    const auto wipePassword = qScopeGuard([&password] { wipe(password); });
    if (closed_)
        throw PlatformError("the pairing session is closed");
    // Text that is not valid UTF-16 (a lone surrogate) has no JSON form: it would go out
    // changed, as another password.
    if (!password.isValidUtf16())
        throw UpdateError(UpdateError::unavailable);
    // The password's one other buffer: the request body, wiped once the login has its answer
    // (or the task ends otherwise). The text itself is not needed after this.
    QByteArray body = loginBody(password);
    wipe(password);
    const auto wipeBody = qScopeGuard([&body] { wipe(body); });

    // Read on this thread, as the update channel's client does: in the fetch helper nothing
    // else waits for it.
    roots_ = trustedRoots(authorities_);

    {
        // Named: no temporary of the awaited expression spans the suspension (GCC 12).
        QCoro::Task<QNetworkReply*> posting =
            postFollowingRedirects(QStringLiteral("admin/login"), body);
        ReplyHandle login(co_await posting);
        // Sent and answered, redirects included: Qt's references to the body are shared with
        // ours, and nothing reads it any more, so it is cleared in place for all of them.
        wipe(body);
        requireOk(*login, refusal_); // the login answer's body is not read
    }
    if (closed_)
        throw PlatformError("the pairing was cancelled");

    QCoro::Task<QNetworkReply*> posting =
        postFollowingRedirects(QStringLiteral("admin/mac/pair"), QByteArrayLiteral("{}"));
    ReplyHandle pairing(co_await posting);
    requireOk(*pairing, refusal_);
    co_return pairingTokens(pairing->readAll());
}

void PairingSession::close() {
    if (closed_)
        return;
    closed_ = true;
    manager_->clearAccessCache();
    manager_->clearConnectionCache();
    const QList<QNetworkCookie> held = cookies_->allCookies();
    for (const QNetworkCookie& cookie : held)
        cookies_->deleteCookie(cookie);
    // A request still in flight is cancelled from the event loop, not from here: the task
    // waiting for it resumes when the reply finishes, and must not do so in the middle of
    // whatever called close() (the destruction of the session's owner, for one).
    if (QNetworkReply* reply = inFlight_.data(); reply && reply->isRunning())
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

QList<QNetworkCookie> PairingSession::cookies() const {
    return cookies_->allCookies();
}

} // namespace tallowbay
