#include "update/downloads.h"

#include "core/background_work.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/free_memory.h"
#include "platform/release_tools.h"
#include "platform/unique_fd.h"
#include "update/channel_client.h"
#include "update/manifest.h"
#include "update/trusted_roots.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <qcoro/qcorofuture.h>

#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <variant>

namespace tallowbay {
namespace {

// Bytes of a manifest taken at most: one more than a manifest may have, so that a longer
// one still fails its size check, without ever holding more.
constexpr qint64 manifestLimit = 16384;

[[noreturn]] void throwTransport(const FetchResult& result) {
    throw PlatformError(result.transportError.toStdString());
}

// An empty file for the download, 0600, in the staging area, so that an accepted archive
// moves into its staging folder without a copy. Partial downloads of an earlier run that
// ended mid-way are removed first.
QString createDownloadFile(const QString& stagingArea) {
    makeDirectories(stagingArea);
    const QStringList leftovers =
        QDir(stagingArea).entryList({QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden);
    for (const QString& name : leftovers)
        QFile::remove(joinPath(stagingArea, name));
    QByteArray pattern =
        QFile::encodeName(joinPath(stagingArea, QStringLiteral(".download-XXXXXX")));
    const UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file)
        throw PlatformError(("cannot create a download file in " + stagingArea).toStdString());
    return QFile::decodeName(pattern);
}

using StagingOutcome = std::variant<QString, std::exception_ptr>;

} // namespace

Downloads::Downloads(BundleConstants constants, QObject* parent)
    : QObject(parent), constants_(std::move(constants)) {}

Downloads::~Downloads() {
    releaseClient();
}

void Downloads::releaseClient() {
    if (!thread_)
        return;
    // The client goes on its own thread, with any transfer still running (whose waiting
    // side then hears that it was cancelled); then the thread ends.
    QMetaObject::invokeMethod(
        client_, [client = client_] { delete client; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    client_ = nullptr;
    returnFreeMemory();
}

void Downloads::setTimeouts(int requestTimeoutMs, int resourceTimeoutMs) {
    requestTimeoutMs_ = requestTimeoutMs;
    resourceTimeoutMs_ = resourceTimeoutMs;
}

ChannelClient* Downloads::client() {
    if (client_)
        return client_;
    // The private CA of development builds; release builds have none.
    client_ = new ChannelClient(QUrl(constants_.website), extraAuthorities(constants_.extraCaFile),
                                requestTimeoutMs_, resourceTimeoutMs_);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("update channel"));
    client_->moveToThread(thread_);
    connect(client_, &ChannelClient::progress, this, [this](qint64 received, qint64 total) {
        if (total > 0)
            emit progress(static_cast<int>(received * 100 / total));
    });
    thread_->start();
    return client_;
}

QCoro::Task<Release> Downloads::manifest() {
    // Nothing of this object is touched after the wait: it may be gone by then.
    const QString key = constants_.updatePublicKey;
    const QString origin = constants_.website;
    FetchRequest request;
    request.url = QUrl(origin + QStringLiteral("/updates/mac/latest.json"));
    request.bodyLimit = manifestLimit;
    // Awaited through a named future: no temporary of the awaited expression outlives the
    // suspension (GCC 12 mishandles those).
    QFuture<FetchResult> pending = client()->fetch(request);
    const FetchResult result = co_await pending;
    if (!result.transportError.isEmpty())
        throwTransport(result);
    if (!result.http || result.status != 200) {
        // The detail the error carries no further.
        qCInfo(updateLog) << "the update channel answered" << request.url.path()
                          << "with HTTP status" << result.status;
        throw UpdateError(UpdateError::unavailable);
    }
    co_return verifyManifest(result.body, key, origin);
}

QCoro::Task<QString> Downloads::stage(Release release, QString resources) {
    if (operatingSystemMajorVersion() < release.minimum_macos)
        throw UpdateError(UpdateError::unavailable);

    // Nothing of this object is touched after the first wait: it may be gone by then.
    const StagingDeadlines deadlines = deadlines_;
    const QString identifier = constants_.bundleIdentifier;
    const QString area = stagingArea();
    FetchRequest request;
    request.url = QUrl(release.url);
    request.saveTo = createDownloadFile(area);
    request.bodyLimit = release.size;
    QFuture<FetchResult> pending = client()->fetch(request);
    const FetchResult result = co_await pending;
    const auto dropDownload = [&] { QFile::remove(request.saveTo); };
    if (!result.transportError.isEmpty()) {
        dropDownload();
        throwTransport(result);
    }
    if (!result.http || result.status != 200 || result.oversize || result.bytes != release.size ||
        result.sha256 != release.sha256.toLatin1()) {
        // The detail the error carries no further.
        qCInfo(updateLog).noquote()
            << QStringLiteral("download of %1 refused: HTTP status %2, %3 of %4 bytes%5%6")
                   .arg(request.url.path())
                   .arg(result.status)
                   .arg(result.bytes)
                   .arg(release.size)
                   .arg(result.oversize ? QStringLiteral(", cut off for its size") : QString())
                   .arg(result.sha256 == release.sha256.toLatin1()
                            ? QString()
                            : QStringLiteral(", digest differs"));
        dropDownload();
        throw UpdateError(UpdateError::invalidDownload);
    }

    const QString download = request.saveTo;
    QFuture<StagingOutcome> staging = runInBackground([=]() -> StagingOutcome {
        try {
            return stageDownloadedArchive(release, download, area, resources, identifier,
                                          deadlines);
        } catch (...) {
            return std::current_exception();
        }
    });
    const StagingOutcome outcome = co_await staging;
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        dropDownload(); // still there when the staging folder could not be made
        std::rethrow_exception(*error);
    }
    co_return std::get<QString>(outcome);
}

} // namespace tallowbay
