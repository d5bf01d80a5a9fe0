#include "update/updater.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/version.h"
#include "platform/bundle.h"
#include "platform/process_control.h"
#include "update/cut_swap.h"
#include "update/replace_app.h"
#include "update/running_archive.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <limits>

namespace tallowbay {

std::optional<qint32> parseProcessId(const QString& text) {
    const auto value = parseSignedDecimal(text);
    if (!value || *value < std::numeric_limits<qint32>::min() ||
        *value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(*value);
}

QString standardisedPath(const QString& path) {
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

UpdateRequest validateRequest(const QStringList& arguments, const QString& identifier) {
    const UpdateError invalid(UpdateError::invalidApp);
    if (arguments.size() != 6)
        throw invalid;
    const auto pid = parseProcessId(arguments.at(4));
    if (!pid)
        throw invalid;

    UpdateRequest request;
    request.pid = *pid;
    request.staged = standardisedPath(arguments.at(2));
    request.target = standardisedPath(arguments.at(3));
    request.nonce = arguments.at(5);

    // Only a bundle that staging placed inside the staging area is ever moved into place.
    const QString staging = QDir::cleanPath(stagingArea()) + QLatin1Char('/');
    if (!request.staged.startsWith(staging))
        throw invalid;
    if (QFileInfo(request.staged).fileName() != QLatin1String("Tallowbay.app"))
        throw invalid;
    if (QFileInfo(request.target).suffix() != QLatin1String("app"))
        throw invalid;
    const auto bundle = readBundle(request.staged);
    if (!bundle || bundle->identifier.isEmpty() || bundle->identifier != identifier)
        throw invalid;
    if (bundle->shortVersion.typeId() != QMetaType::QString)
        throw invalid;
    request.version = bundle->shortVersion.toString();
    return request;
}

bool waitForExit(ProcessControl& processes, qint64 pid, const QString& lockPath) {
    bool locked = false;
    for (int round = 0; round < 60; ++round) {
        if (!locked)
            locked = processes.tryHoldLock(lockPath);
        if (locked && !processes.isAlive(pid))
            break;
        processes.sleep(1);
    }
    if (processes.isAlive(pid))
        throw UpdateError(UpdateError::unavailable);
    if (!locked)
        locked = processes.tryHoldLock(lockPath);
    return locked;
}

namespace {

// The end of a failed probation: the new agent is asked to drain, then every running copy is
// stopped. The updater itself is spared, in case it was started from inside a bundle.
void stopNewAgent(const UpdaterSetup& setup) noexcept {
    writeEmptyMarker(drainFilePath());
    try {
        const qint64 self = setup.processes.ownPid();
        for (const qint64 pid : setup.processes.runningCopies(setup.identifier)) {
            if (pid != self)
                setup.processes.forceTerminate(pid);
        }
    } catch (...) {
        // The probation's own failure is what gets reported; this one may leave the new
        // agent running beside the restored bundle, so it is said too.
        qCWarning(updateLog) << "cannot stop the new agent:" << currentErrorText();
    }
    try {
        setup.processes.sleep(2);
    } catch (...) {
        qCWarning(updateLog) << "cannot wait for the new agent to leave:" << currentErrorText();
    }
}

} // namespace

void writeHandOverReceipt(const UpdateRequest& request) {
    // The installed path too: a start that finds nothing there learns from it where the swap
    // was cut short.
    atomicJSON(QJsonObject{{QStringLiteral("nonce"), request.nonce},
                           {QStringLiteral("target"), request.target},
                           {QStringLiteral("version"), request.version}},
               handOverReceiptPath());
}

void recordBlockedVersion(const QString& version) noexcept {
    if (version.isEmpty())
        return;
    try {
        atomicJSON(QJsonObject{{QStringLiteral("blocked_version"), version}}, blockedRecordPath());
        qCInfo(updateLog) << "version" << version << "is blocked from automatic installation";
    } catch (...) {
        // Without the record the same version would be installed again at the next check.
        qCWarning(updateLog) << "cannot block version" << version << "-" << currentErrorText();
    }
}

void activateInstalled(const UpdaterSetup& setup, const UpdateRequest& request) {
    try {
        removeQuietly(readyReceiptPath());
        qCInfo(updateLog) << "opening" << request.target << "on probation";
        setup.processes.openApplication(request.target);
        for (int round = 0; round < 120; ++round) {
            setup.processes.sleep(1);
            const QJsonValue answer = readJSON(readyReceiptPath()).value(QStringLiteral("nonce"));
            if (answer.isString() && answer.toString() == request.nonce) {
                qCInfo(updateLog) << "version" << request.version << "confirmed its start";
                return;
            }
        }
        throw UpdateError(UpdateError::unavailable);
    } catch (...) {
        stopNewAgent(setup);
        throw;
    }
}

int applyUpdates(const QStringList& arguments, const UpdaterSetup& setup) {
    std::optional<QString> fallback; // the bundle to reopen after a failure
    try {
        const UpdateRequest request = validateRequest(arguments, setup.identifier);
        fallback = request.target;
        // The watch lock is held until this process ends, however it ends: while it is held,
        // the new agent leaves its probation to this process; once it is gone, the agent
        // watches itself. Another process holding it (a stopped updater, a stray descriptor)
        // must not hold up the update: after the wait for the old agent this process goes on
        // without it, and the new agent stops trusting a lock held past the probation time.
        if (waitForExit(setup.processes, request.pid, updateWatchLockPath())) {
            // An earlier swap of this target cut short between its renames is put right
            // first; only while the lock is ours, since another updater may be swapping.
            restoreCutSwap(request.target, setup.identifier);
        } else {
            qCWarning(updateLog) << "another process holds" << updateWatchLockPath()
                                 << "- the update goes on without the watch lock";
        }
        qCInfo(updateLog) << "installing" << request.version << "in place of" << request.target;
        try {
            // The hand-over receipt exists before the new bundle is swapped in, so that
            // whichever bundle is installed when this process is killed, the next agent
            // finds the unfinished probation.
            replaceApp(
                request.staged, request.target,
                [&] {
                    try {
                        activateInstalled(setup, request);
                    } catch (...) {
                        // Only a version that was swapped in and failed its probation is
                        // blocked, and before the old bundle goes back: a start that finds
                        // the swap back cut short then knows which bundle belongs in place.
                        recordBlockedVersion(request.version);
                        throw;
                    }
                },
                [&] { writeHandOverReceipt(request); });
        } catch (...) {
            removeQuietly(handOverReceiptPath());
            // The version that failed is no reference for deltas: the one that runs again is
            // another.
            discardRunningArchiveOf(stagingArea(), request.version);
            throw;
        }
        removeQuietly(handOverReceiptPath());
        return 0;
    } catch (...) {
        qCWarning(updateLog) << "update failed:" << currentErrorText();
        if (fallback && QFileInfo::exists(*fallback)) {
            try {
                setup.processes.openApplication(*fallback);
            } catch (...) {
                // The installed bundle stays closed until the next login or start.
                qCWarning(updateLog) << "cannot reopen" << *fallback << "-" << currentErrorText();
            }
        }
        return 1;
    }
}

} // namespace tallowbay
