#pragma once

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tallowbay {

// One GET of the update channel.
struct FetchRequest {
    QUrl url;
    // Where a 200 body goes: a file (opened for writing and truncated) that is hashed while
    // it streams, or, when empty, memory.
    QString saveTo;
    // The most body bytes taken; a longer body is cut off there and reported as oversize.
    // For a resumed download, the whole archive's size, the kept bytes included.
    qint64 bodyLimit = 0;
    // Resuming a download: saveTo already holds this many bytes of the archive (hashed again
    // from the file first), and only the rest is asked for, "Range: bytes=offset-", as long as
    // the file is still the one ifRange names ("If-Range"; without one, Range alone, and the
    // digest tells whether the server sent the rest of the same file). A 206 answer must
    // carry "Content-Range: bytes offset-(bodyLimit-1)/bodyLimit" (or "/*"); a 200 answer is
    // the whole file, which replaces the kept bytes.
    qint64 offset = 0;
    QString ifRange;
};

struct FetchResult {
    QString transportError; // non-empty: no complete HTTP answer (connection, TLS, time-out)
    bool http = false;      // an HTTP answer arrived; status is valid
    int status = 0;         // of the last answer (after the redirects that were followed)
    QByteArray body;        // a 200 body fetched into memory
    qint64 bytes = 0;       // 200 body bytes taken
    QByteArray sha256;      // lower-case hex digest of those bytes
    bool oversize = false;  // the body went past bodyLimit
    bool resumed = false;   // a 206 answer continued the kept bytes as asked
    bool badRange = false;  // a 206 answer whose Content-Range is not the rest asked for
    // The raw ETag and Last-Modified headers of the 200 or 206 answer; empty when it sent
    // none. What the file is identified by is the caller's choice.
    QByteArray etag;
    QByteArray lastModified;
};

// The update channel's HTTPS client. It lives on a thread of its own, so that neither the
// transfer nor the hashing and writing of a large archive ever runs on the main thread; its
// reads are bounded by a small buffer, so an archive is never held in memory. It follows
// only the redirects the channel allows, gives up on a transfer that stalls for the request
// time-out, and on any fetch that takes longer than the resource time-out. Its connections go
// through proxy (none by default); the redirect rule and the certificate check concern the
// console's origin alone, whatever the proxy.
class ChannelClient : public QObject {
    Q_OBJECT
public:
    ChannelClient(QUrl origin, QList<QSslCertificate> extraAuthorities, int requestTimeoutMs,
                  int resourceTimeoutMs,
                  QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy));
    ~ChannelClient() override;

    // Callable from any thread: the fetch runs on the client's thread and the future
    // completes with its result.
    QFuture<FetchResult> fetch(const FetchRequest& request);

signals:
    // Body bytes of a 200 answer received so far, and the announced total (-1: unknown); for a
    // resumed download both count the kept bytes as well.
    void progress(qint64 received, qint64 total);

private:
    class Transfer;

    QNetworkAccessManager* manager();
    // The trusted roots: the system's plus the extra ones, built once, on the client's thread
    // (Qt reads every system certificate again for each new list).
    const QSslConfiguration& tls();

    QUrl origin_;
    QList<QSslCertificate> authorities_;
    int requestTimeoutMs_;
    int resourceTimeoutMs_;
    QNetworkProxy proxy_;
    QNetworkAccessManager* manager_ = nullptr;
    std::optional<QSslConfiguration> tls_;
};

} // namespace tallowbay
