// The agent's watch over a hand-over whose updater is gone. The updater holds its watch lock
// for as long as it runs; when nobody holds it, an unfinished hand-over is this agent's to
// end: a confirmed version drops the receipt, an unconfirmed one rolls itself back after its
// probation time, and another version's unconfirmed hand-over is blocked and cleared away.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/file_system.h"
#include "platform/process_control.h"
#include "update/replace_app.h"
#include "update/unfinished_hand_over.h"
#include "update/updater.h"

#include <QAction>
#include <QJsonObject>

#include <limits>

namespace tallowbay {
void AppDelegate::watchHandOver() {
    HandOverView view;
    const bool lockHeld = platform.processes.lockHeld(updateWatchLockPath());
    if (!lockHeld) {
        // An unfinished copy of a swap that was cut short; a running updater may still be
        // writing one, so it is only removed while none runs.
        removeQuietly(incomingBundlePath(bundle));
    }
    view.attempt = readJSON(handOverReceiptPath());
    view.ownVersion = constants.version;
    view.receiptWritten = receiptWritten;
    view.secondsSinceLaunch = platform.clock.now() - launchedAt;
    view.updaterWatching = updaterWatches(lockHeld, view.secondsSinceLaunch);
    if (lockHeld && !view.updaterWatching && !view.attempt.isEmpty())
        qCWarning(updateLog) << updateWatchLockPath() << "is still held after" << probationSeconds
                             << "s: no updater watches any more";

    if (!view.attempt.isEmpty() && !view.updaterWatching)
        view.ready = readJSON(readyReceiptPath());

    switch (nextHandOverStep(view)) {
    case HandOverStep::none:
        handOverPending = false;
        return;
    case HandOverStep::wait:
        return;
    case HandOverStep::finishConfirmed:
        qCInfo(updateLog) << "the update to" << attemptVersion(view.attempt) << "is confirmed";
        removeQuietly(handOverReceiptPath());
        handOverPending = false;
        return;
    case HandOverStep::rollBack:
        qCWarning(updateLog) << "no updater watches this version's probation and its services"
                             << "did not come up in time: rolling back";
        handOverPending = false;
        rollbackWhenDrained = true;
        drain();
        endServicesForRollback();
        return;
    case HandOverStep::dropUnconfirmed: {
        const QString version = attemptVersion(view.attempt);
        qCWarning(updateLog) << "the update to" << version
                             << "was left unconfirmed by a gone updater: blocking it";
        // The rejected bundle may still lie beside this one, under the previous bundle's
        // name, when the swap or the rollback was cut short.
        const QString previous = previousBundlePath(bundle);
        const auto beside = readBundle(previous);
        if (!version.isEmpty() && beside && beside->shortVersion.toString() == version &&
            previous != bundle)
            removeQuietly(previous);
        recordBlockedVersion(version);
        removeQuietly(handOverReceiptPath());
        handOverPending = false;
        return;
    }
    }
}

void AppDelegate::endServicesForRollback() {
    // The drain of a rollback gets the terms the updater gives a failed probation: the drain
    // file, the services ended at once, a short pause, then the restore. A service of this
    // version may neither report nor honour the drain, and nobody else would ever end it.
    const double now = platform.clock.now();
    const bool force = rollbackForceAt && now >= *rollbackForceAt;
    if (rollbackForceAt && !force)
        return;
    // Once forced, nothing more is sent: what is left only has to be collected.
    rollbackForceAt = force ? std::numeric_limits<double>::infinity() : now + rollbackPauseSeconds;
    for (auto& [name, process] : processes) {
        qCInfo(updateLog) << (force ? "killing" : "ending") << name
                          << "for the rollback, with its process group";
        process->endGroup(force);
    }
}

void AppDelegate::rollBackInstalled() {
    rollbackWhenDrained = false;
    rollbackForceAt.reset();
    const QString previous = previousBundlePath(bundle);
    const QString version = constants.version;
    // Recorded before the swap: a swap cut short between its two renames is repaired at the
    // next start by the receipt and this record, which must then send this version away.
    recordBlockedVersion(version);
    bool restored = false;
    if (previous != bundle) {
        try {
            swapIntoPlace(previous, bundle);
            restored = true;
        } catch (...) {
            // No previous bundle to go back to: this version stays installed.
            qCWarning(updateLog) << "cannot put the previous bundle back; this version stays:"
                                 << currentErrorText();
        }
    }
    if (!restored) {
        // Nothing to go back to: the probation ends here, and so does the drain, as it would
        // have without the rollback.
        removeQuietly(handOverReceiptPath());
        endDrain(drainOutcome(drainRecord()));
        return;
    }
    removeQuietly(previous); // this version's bundle, now beside the restored one
    removeQuietly(handOverReceiptPath());
    // The restored agent must find the single-instance place free while this one leaves.
    platform.processes.releaseInstance();
    try {
        platform.processes.openApplication(bundle);
    } catch (...) {
        // The restored bundle is in place; the next login or start runs it.
        qCWarning(updateLog) << "cannot open the restored bundle" << bundle << "-"
                             << currentErrorText();
    }
    quitWhenDrained = true;
    platform.desktop.requestTerminate();
}

} // namespace tallowbay
