#include "network/channel_client.h"

#include "network/http_answers.h"
#include "network/redirect_policy.h"
#include "network/trusted_roots.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QTimer>

#include <memory>
#include <openssl/evp.h>

namespace tallowbay {
namespace {

// How much of a body is read and handled at a time; also the most the network layer buffers
// ahead of the reader.
constexpr qint64 chunkBytes = 256 * 1024;
// Redirects followed for one fetch before it counts as answered with the last redirect.
constexpr int mostRedirects = 16;

// Whether a Content-Range header is exactly "bytes first-last/total" with total the whole
// size or "*".
bool isRangeOf(const QByteArray& header, qint64 first, qint64 last, qint64 total) {
    const QByteArray expected =
        "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/';
    const QByteArray text = header.trimmed();
    return text == expected + QByteArray::number(total) || text == expected + '*';
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A promise that always delivers exactly one result: dropped unanswered (the fetch never ran
// because the client's thread shut down), it answers with a cancelled transfer, so the
// waiting side never reads a future without a result.
class ResultPromise {
public:
    ResultPromise() { promise_.start(); }
    ~ResultPromise() {
        if (!delivered_) {
            FetchResult cancelled;
            cancelled.transportError = QStringLiteral("the transfer was cancelled");
            deliver(cancelled);
        }
    }
    ResultPromise(const ResultPromise&) = delete;
    ResultPromise& operator=(const ResultPromise&) = delete;

    QFuture<FetchResult> future() { return promise_.future(); }
    void deliver(const FetchResult& result) {
        if (delivered_)
            return;
        delivered_ = true;
        promise_.addResult(result);
        promise_.finish();
    }

private:
    QPromise<FetchResult> promise_;
    bool delivered_ = false;
};

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

// One fetch, from the first request through its redirects to the result; it deletes itself
// once it has delivered the result.
class ChannelClient::Transfer : public QObject {
public:
    Transfer(ChannelClient& client, FetchRequest request, std::shared_ptr<ResultPromise> promise)
        : QObject(&client), client_(client), request_(std::move(request)),
          promise_(std::move(promise)), digest_(EVP_MD_CTX_new()) {
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this, [this] {
            timedOut_ = true;
            if (reply_)
                reply_->abort();
        });
    }

    void begin() {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            result_.transportError = QStringLiteral("cannot compute SHA-256");
            return deliver();
        }
        if (!request_.saveTo.isEmpty()) {
            file_.setFileName(request_.saveTo);
            const bool resuming = request_.offset > 0;
            const QIODevice::OpenMode mode =
                resuming ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate;
            if (!file_.open(mode)) {
                result_.transportError = file_.errorString();
                return deliver();
            }
            if (resuming && !hashKeptBytes())
                return deliver();
        }
        deadline_.start(client_.resourceTimeoutMs_);
        send(request_.url);
    }

private:
    // Hashes the first offset bytes of the open file again, from disk: the digest has to
    // cover what is really there, not what an earlier attempt wrote. Anything past them goes.
    bool hashKeptBytes() {
        if (file_.size() < request_.offset) {
            result_.transportError = QStringLiteral("the kept download is shorter than recorded");
            return false;
        }
        QByteArray buffer(chunkBytes, Qt::Uninitialized);
        qint64 hashed = 0;
        while (hashed < request_.offset) {
            const qint64 got =
                file_.read(buffer.data(), std::min(chunkBytes, request_.offset - hashed));
            if (got <= 0) {
                result_.transportError = file_.errorString();
                return false;
            }
            EVP_DigestUpdate(digest_.get(), buffer.constData(), static_cast<size_t>(got));
            hashed += got;
        }
        if (!file_.resize(request_.offset) || !file_.seek(request_.offset)) {
            result_.transportError = file_.errorString();
            return false;
        }
        result_.bytes = request_.offset;
        resuming_ = true;
        return true;
    }

    // A 200 answer to a ranged request is the whole file: the kept bytes and their digest go.
    bool startOver() {
        resuming_ = false;
        result_.bytes = 0;
        if (!file_.resize(0) || !file_.seek(0)) {
            writeError_ = file_.errorString();
            return false;
        }
        return EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) == 1;
    }

    // Decides, once an answer's headers are in, whether its body is taken.
    void answered() {
        if (decided_)
            return; // headers announced again: the first decision stands
        decided_ = true;
        const QVariant statusValue = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusValue.isValid() ? statusValue.toInt() : 0;
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        total_ = length.isValid() ? length.toLongLong() : -1;
        accepting_ = false;
        if (status != 200 && status != 206)
            return;
        result_.etag = reply_->rawHeader("ETag");
        result_.lastModified = reply_->rawHeader("Last-Modified");
        if (status == 200) {
            if (resuming_ && !startOver()) {
                reply_->abort();
                return;
            }
            accepting_ = true;
        } else if (resuming_ && result_.bytes == request_.offset) {
            if (!isRangeOf(reply_->rawHeader("Content-Range"), request_.offset,
                           request_.bodyLimit - 1, request_.bodyLimit)) {
                result_.badRange = true;
                reply_->abort();
                return;
            }
            result_.resumed = true;
            total_ = request_.bodyLimit;
            accepting_ = true;
        }
    }

    void send(const QUrl& url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(client_.requestTimeoutMs_);
        request.setSslConfiguration(client_.tls());
        if (resuming_) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(request_.offset) + '-');
            // Without a validator the range stands alone; the digest then tells whether
            // the server still sent the same file.
            if (!request_.ifRange.isEmpty())
                request.setRawHeader("If-Range", request_.ifRange.toLatin1());
        }
        url_ = url;
        accepting_ = false;
        decided_ = false;
        reply_ = client_.manager()->get(request);
        reply_->setReadBufferSize(chunkBytes);
        connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { answered(); });
        connect(reply_, &QNetworkReply::readyRead, this, [this] { take(); });
        connect(reply_, &QNetworkReply::finished, this, [this] { finished(); });
    }

    // Hands the available body bytes on, a chunk at a time: to the digest, and to the file
    // or the memory buffer. Bodies of other answers than 200 are dropped.
    void take() {
        while (reply_->bytesAvailable() > 0) {
            const QByteArray chunk = reply_->read(chunkBytes);
            if (chunk.isEmpty())
                break;
            if (!accepting_ || result_.oversize)
                continue;
            qint64 usable = chunk.size();
            if (result_.bytes + usable > request_.bodyLimit) {
                usable = request_.bodyLimit - result_.bytes;
                result_.oversize = true;
            }
            const char* data = chunk.constData();
            EVP_DigestUpdate(digest_.get(), data, static_cast<size_t>(usable));
            if (file_.isOpen()) {
                if (file_.write(data, usable) != usable) {
                    writeError_ = file_.errorString();
                    reply_->abort();
                    return;
                }
            } else {
                result_.body.append(data, usable);
            }
            result_.bytes += usable;
            if (result_.oversize) {
                // Nothing after the limit is needed: the answer is wrong already.
                reply_->abort();
                return;
            }
            emit client_.progress(result_.bytes, total_);
        }
    }

    void finished() {
        take();
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

        if (!writeError_.isEmpty()) {
            result_.transportError = writeError_;
            return deliver();
        }
        if (result_.oversize || result_.badRange) {
            result_.http = true;
            result_.status = status.toInt();
            return deliver();
        }
        if (timedOut_) {
            result_.transportError = QStringLiteral("the transfer took too long");
            return deliver();
        }
        if (isTransportError(reply->error()) || !status.isValid()) {
            result_.transportError = reply->errorString();
            return deliver();
        }
        result_.http = true;
        result_.status = status.toInt();
        if (isRedirect(result_.status)) {
            const QUrl location =
                reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (location.isValid() && !location.isEmpty()) {
                const QUrl target = url_.resolved(location);
                if (redirects_ < mostRedirects && mayFollowRedirect(target, client_.origin_)) {
                    ++redirects_;
                    return send(target);
                }
            }
            // Refused: the fetch ends with the redirect answer itself.
        }
        deliver();
    }

    void deliver() {
        deadline_.stop();
        if (file_.isOpen()) {
            if (!file_.flush() && result_.transportError.isEmpty())
                result_.transportError = file_.errorString();
            file_.close();
        }
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (digest_ && EVP_DigestFinal_ex(digest_.get(), hash, &length) == 1)
            result_.sha256 =
                QByteArray(reinterpret_cast<const char*>(hash), static_cast<qsizetype>(length))
                    .toHex();
        promise_->deliver(result_);
        deleteLater();
    }

    ChannelClient& client_;
    FetchRequest request_;
    std::shared_ptr<ResultPromise> promise_;
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest_;
    QTimer deadline_;
    QFile file_;
    QNetworkReply* reply_ = nullptr;
    QUrl url_;
    FetchResult result_;
    QString writeError_;
    qint64 total_ = -1;
    int redirects_ = 0;
    bool accepting_ = false;
    bool resuming_ = false; // the kept bytes stand: requests ask for the rest
    bool decided_ = false;  // the current reply's headers have been judged
    bool timedOut_ = false;
};

ChannelClient::ChannelClient(QUrl origin, QList<QSslCertificate> extraAuthorities,
                             int requestTimeoutMs, int resourceTimeoutMs, QNetworkProxy proxy)
    : origin_(std::move(origin)), authorities_(std::move(extraAuthorities)),
      requestTimeoutMs_(requestTimeoutMs), resourceTimeoutMs_(resourceTimeoutMs),
      proxy_(std::move(proxy)) {}

ChannelClient::~ChannelClient() = default;

QNetworkAccessManager* ChannelClient::manager() {
    if (!manager_) {
        manager_ = new QNetworkAccessManager(this);
        // No cache is set, so nothing of the channel is stored on disk.
        manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        // Set always, "none" included, so that Qt never looks for a proxy of its own.
        manager_->setProxy(proxy_);
    }
    return manager_;
}

const QSslConfiguration& ChannelClient::tls() {
    if (!tls_)
        tls_ = tlsConfigurationTrusting(trustedRoots(authorities_));
    return *tls_;
}

QFuture<FetchResult> ChannelClient::fetch(const FetchRequest& request) {
    auto promise = std::make_shared<ResultPromise>();
    QFuture<FetchResult> future = promise->future();
    QMetaObject::invokeMethod(
        this,
        [this, request, promise] {
            auto* transfer = new Transfer(*this, request, promise);
            transfer->begin();
        },
        Qt::QueuedConnection);
    return future;
}

} // namespace tallowbay
