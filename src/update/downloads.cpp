#include "update/downloads.h"

#include "core/background_work.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/fetch_helper.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/free_memory.h"
#include "platform/release_tools.h"
#include "update/disk_room.h"
#include "update/kept_download.h"
#include "update/manifest.h"

#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <qcoro/qcorofuture.h>

#include <chrono>
#include <exception>
#include <variant>

namespace tallowbay {
namespace {

// Bytes of a manifest taken at most: one more than a manifest may have, so that a longer
// one still fails its size check, without ever holding more.
constexpr qint64 manifestLimit = 16384;

// How much longer than the whole-transfer time-out the helper may run: its start, and
// reading the system's trusted roots, come on top of the transfer.
constexpr std::chrono::milliseconds helperStartAllowance{30'000};

using StagingOutcome = std::variant<QString, std::exception_ptr>;

} // namespace

Downloads::Downloads(BundleConstants constants, QObject* parent)
    : QObject(parent), constants_(std::move(constants)) {
    if (const std::optional<QString> bundle = mainBundlePath())
        helper_ = fetchHelperOf(*bundle);
}

Downloads::~Downloads() = default;

void Downloads::releaseClient() {
    returnFreeMemory();
}

void Downloads::setTimeouts(int requestTimeoutMs, int resourceTimeoutMs) {
    requestTimeoutMs_ = requestTimeoutMs;
    resourceTimeoutMs_ = resourceTimeoutMs;
}

HelperRequest Downloads::helperRequest() const {
    HelperRequest request;
    request.origin = constants_.website;
    // The private CA of development builds; release builds have none.
    request.extraCaFile = constants_.extraCaFile;
    request.requestTimeoutMs = requestTimeoutMs_;
    request.resourceTimeoutMs = resourceTimeoutMs_;
    return request;
}

QCoro::Task<Release> Downloads::manifest() {
    HelperRequest request = helperRequest();
    request.operation = HelperRequest::Operation::manifest;
    request.url = constants_.website + QStringLiteral("/updates/mac/latest.json");
    request.limit = manifestLimit;
    const auto deadline = std::chrono::milliseconds(resourceTimeoutMs_) + helperStartAllowance;
    // Nothing of this object is touched after the wait: it may be gone by then.
    const QString key = constants_.updatePublicKey;
    const QString origin = constants_.website;
    QJsonObject values;
    try {
        // Named: no temporary of the awaited expression outlives the suspension (GCC 12
        // mishandles those).
        QCoro::Task<QJsonObject> fetching = callFetchHelper(*this, helper_, request, deadline);
        values = co_await fetching;
    } catch (const HelperVerdict& refused) {
        // The detail the error carries no further.
        qCInfo(updateLog).noquote() << refused.detail;
        throw UpdateError(refused.value);
    }
    const QByteArray body =
        QByteArray::fromBase64(values.value(QLatin1StringView("body")).toString().toLatin1());
    co_return verifyManifest(body, key, origin);
}

QCoro::Task<QString> Downloads::stage(Release release, QString resources) {
    if (operatingSystemMajorVersion() < release.minimum_macos)
        throw UpdateError(UpdateError::unavailable);

    // Nothing of this object is touched after the first wait: it may be gone by then.
    const StagingDeadlines deadlines = deadlines_;
    const QString identifier = constants_.bundleIdentifier;
    const QString area = stagingArea();
    // The download goes to a part named for the release, in the staging area, so that an
    // accepted archive moves into its staging folder without a copy, and an interrupted one
    // is continued by the next attempt for the same release.
    const DownloadStart start = prepareDownload(area, release, SystemClock().now());
    try {
        requireRoom(area, roomBeforeDownload(release, start.offset),
                    QStringLiteral("downloading and unpacking ") + release.version);
    } catch (...) {
        if (start.offset == 0)
            dropDownload(area, release); // the empty file just made; a kept part stays
        throw;
    }
    HelperRequest request = helperRequest();
    request.operation = HelperRequest::Operation::download;
    request.url = release.url;
    request.saveTo = start.path;
    request.offset = start.offset;
    request.ifRange = start.validator;
    request.limit = release.size;
    request.sha256 = release.sha256;
    const QString download = request.saveTo;
    if (start.offset > 0) {
        qCInfo(updateLog) << "resuming" << release.version << "after" << start.offset << "of"
                          << release.size << "bytes";
        emit progress(static_cast<int>(start.offset * 100 / release.size));
    }
    const auto deadline = std::chrono::milliseconds(resourceTimeoutMs_) + helperStartAllowance;
    try {
        QCoro::Task<QJsonObject> fetching = callFetchHelper(
            *this, helper_, request, deadline, [self = QPointer<Downloads>(this)](int percent) {
                if (self)
                    emit self->progress(percent);
            });
        (void)co_await fetching;
    } catch (const HelperVerdict& refused) {
        // The detail the error carries no further.
        qCInfo(updateLog).noquote() << refused.detail;
        // A download that was refused, a digest that differs above all, starts clean.
        dropDownload(area, release);
        throw UpdateError(refused.value);
    } catch (const HelperFailed& failed) {
        keepInterruptedDownload(start, release, failed.validator, SystemClock().now());
        throw;
    } catch (...) {
        keepInterruptedDownload(start, release, {}, SystemClock().now());
        throw;
    }

    QFuture<StagingOutcome> staging = runInBackground([=]() -> StagingOutcome {
        try {
            return stageDownloadedArchive(release, download, area, resources, identifier,
                                          deadlines);
        } catch (...) {
            return std::current_exception();
        }
    });
    const StagingOutcome outcome = co_await staging;
    // The archive was whole and right: staging used it, or it is of no further use.
    dropDownload(area, release);
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<QString>(outcome);
}

} // namespace tallowbay
