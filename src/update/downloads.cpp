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
#include "update/running_archive.h"

#include <QFile>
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

const SystemClock systemClock;

} // namespace

Downloads::Downloads(BundleConstants constants, QObject* parent)
    : QObject(parent), constants_(std::move(constants)), clock_(&systemClock) {
    if (const std::optional<QString> bundle = mainBundlePath())
        setHelpers(*bundle);
}

void Downloads::setHelpers(const QString& bundle) {
    helper_ = fetchHelperOf(bundle);
    unpackHelper_ = unpackHelperOf(bundle);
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
    ManifestResult fetched;
    try {
        // Named: no temporary of the awaited expression outlives the suspension (GCC 12
        // mishandles those).
        QCoro::Task<ManifestResult> fetching =
            callFetchHelper<ManifestResult>(*this, helper_, request, deadline);
        fetched = co_await fetching;
    } catch (const HelperVerdict& refused) {
        // The detail the error carries no further.
        qCInfo(updateLog).noquote() << refused.detail;
        throw UpdateError(refused.value);
    }
    co_return verifyManifest(fetched.body, key, origin);
}

namespace {

// What a download of the channel needs besides its target, copied before the first wait.
struct DownloadContext {
    QPointer<Downloads> owner;
    QString helper;
    HelperRequest request; // origin, trust and time-outs
    QString area;
    std::chrono::milliseconds deadline;
};

const Downloads& ownerOf(const DownloadContext& context) {
    if (!context.owner)
        throw PlatformError("the operation was dropped");
    return *context.owner;
}

// The time by the owner's clock; once the owner is gone its clock may be too, and what is
// left of the operation (keeping an interrupted part) goes by the system clock.
double nowOf(const DownloadContext& context) {
    return context.owner ? context.owner->clock().now() : systemClock.now();
}

// Downloads target (the release's archive, or a delta described as a release) into its part
// in the staging area, resuming what an earlier attempt kept; returns the part's path. Too
// little room fails with UpdateError::unavailable before anything is fetched. A refusal
// (UpdateError) drops the part; an interruption keeps what it can and passes its error on.
QCoro::Task<QString> fetchDownload(DownloadContext context, Release target, qint64 alsoNeeded) {
    const DownloadStart start =
        prepareDownload(context.area, target, ownerOf(context).clock().now());
    // Nothing is fetched that cannot be kept and unpacked: alsoNeeded is what must fit beside
    // the download and its unpacking (the archive a delta rebuilds).
    try {
        requireRoom(context.area, roomBeforeDownload(target, start.offset) + alsoNeeded,
                    QStringLiteral("downloading and unpacking ") + target.version);
    } catch (...) {
        if (start.offset == 0)
            dropDownload(context.area, target); // the empty file just made; a kept part stays
        throw;
    }
    HelperRequest request = context.request;
    request.operation = HelperRequest::Operation::download;
    request.url = target.url;
    request.saveTo = start.path;
    request.offset = start.offset;
    request.ifRange = start.validator;
    request.limit = target.size;
    request.sha256 = target.sha256;
    const Downloads& owner = ownerOf(context);
    if (start.offset > 0) {
        qCInfo(updateLog) << "resuming" << target.version << "after" << start.offset << "of"
                          << target.size << "bytes";
        emit context.owner->progress(static_cast<int>(start.offset * 100 / target.size));
    }
    try {
        QCoro::Task<FileResult> fetching = callFetchHelper<FileResult>(
            owner, context.helper, request, context.deadline, [self = context.owner](int percent) {
                if (self)
                    emit self->progress(percent);
            });
        (void)co_await fetching;
    } catch (const HelperVerdict& refused) {
        // The detail the error carries no further.
        qCInfo(updateLog).noquote() << refused.detail;
        // A download that was refused, a digest that differs above all, starts clean.
        dropDownload(context.area, target);
        throw UpdateError(refused.value);
    } catch (const HelperFailed& failed) {
        keepInterruptedDownload(start, target, failed.validator, nowOf(context));
        throw;
    } catch (...) {
        keepInterruptedDownload(start, target, {}, nowOf(context));
        throw;
    }
    co_return start.path;
}

// Rebuilds release's archive in its part from the downloaded delta against the kept archive
// base, in the helper; returns the part's path once the archive has the release's size and
// digest. Throws what the helper call throws; the part is emptied again on failure.
QCoro::Task<QString> rebuildDownload(DownloadContext context, Release release, QString base,
                                     QString delta) {
    HelperRequest request = context.request;
    request.operation = HelperRequest::Operation::rebuild;
    request.saveTo = makeEmptyDownload(context.area, release);
    request.limit = release.size;
    request.sha256 = release.sha256;
    request.base = base;
    request.delta = delta;
    try {
        QCoro::Task<FileResult> rebuilding = callFetchHelper<FileResult>(
            ownerOf(context), context.helper, request, context.deadline);
        (void)co_await rebuilding;
    } catch (const HelperVerdict& refused) {
        qCInfo(updateLog).noquote() << refused.detail;
        dropDownload(context.area, release);
        throw UpdateError(refused.value);
    } catch (...) {
        dropDownload(context.area, release);
        throw;
    }
    co_return request.saveTo;
}

// The archive of release through a delta from the kept archive, when one applies: the delta
// is fetched (resumable, bounded by its signed size, checked against its signed digest) and
// the archive rebuilt from it. Empty when no delta applies, or when the delta path failed on
// its content (a refused delta, a frame that does not decode to the archive): the caller
// then fetches the whole archive in the same check. An interrupted delta download passes its
// error on, with its part kept for the next check, as an interrupted archive download does.
QCoro::Task<QString> fetchThroughDelta(DownloadContext context, Release release, QString origin) {
    const std::optional<RunningArchive> kept = findRunningArchive(context.area);
    if (!kept || hasResumableDownload(context.area, release, ownerOf(context).clock().now()))
        co_return QString();
    const std::optional<ReleaseDelta> delta = deltaFor(release, *kept);
    if (!delta)
        co_return QString();
    const Release download = deltaDownloadOf(release, *delta, origin);
    qCInfo(updateLog) << "fetching the delta of" << release.version << "from" << delta->from << "-"
                      << delta->size << "bytes instead of" << release.size;
    QString deltaPath;
    try {
        QCoro::Task<QString> fetching = fetchDownload(context, download, release.size);
        deltaPath = co_await fetching;
    } catch (const UpdateError&) {
        qCWarning(updateLog) << "the delta of" << release.version << "from" << delta->from
                             << "was refused; fetching the whole archive";
        co_return QString();
    }
    QString archive;
    try {
        QCoro::Task<QString> rebuilding = rebuildDownload(context, release, kept->path, deltaPath);
        archive = co_await rebuilding;
        qCInfo(updateLog) << "rebuilt the archive of" << release.version << "from its delta";
    } catch (...) {
        qCWarning(updateLog) << "the archive of" << release.version
                             << "cannot be rebuilt from its delta:" << currentErrorText()
                             << "- fetching the whole archive";
    }
    // The delta has served, or failed: either way it is of no further use.
    dropDownload(context.area, download);
    co_return archive;
}

} // namespace

QCoro::Task<QString> Downloads::stage(Release release, QString resources) {
    if (operatingSystemMajorVersion() < release.minimum_macos)
        throw UpdateError(UpdateError::unavailable);

    // Nothing of this object is touched after the first wait but through context.owner,
    // which tells whether it is still there.
    const StagingDeadlines deadlines = deadlines_;
    const QString identifier = constants_.bundleIdentifier;
    const QString unpackHelper = unpackHelper_;
    const QString area = stagingArea();
    // The download goes to a part named for the release, in the staging area, so that an
    // accepted archive moves into its staging folder without a copy, and an interrupted one
    // is continued by the next attempt for the same release.
    const DownloadContext context{QPointer<Downloads>(this), helper_, helperRequest(), area,
                                  std::chrono::milliseconds(resourceTimeoutMs_) +
                                      helperStartAllowance};
    QCoro::Task<QString> throughDelta = fetchThroughDelta(context, release, constants_.website);
    QString download = co_await throughDelta;
    if (download.isEmpty()) {
        QCoro::Task<QString> fetching = fetchDownload(context, release, 0);
        download = co_await fetching;
    }

    QFuture<StagingOutcome> staging = runInBackground([=]() -> StagingOutcome {
        try {
            return stageDownloadedArchive(release, download, area, resources, identifier,
                                          unpackHelper, deadlines);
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
