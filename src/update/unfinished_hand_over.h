#pragma once

#include <QJsonObject>
#include <QString>

// What an agent does about a hand-over that the updater did not finish: the updater was
// killed (a crash, a log-out, the out-of-memory killer) before it could confirm or roll back.
namespace tallowbay {

// An unconfirmed version rolls itself back this long after its launch when nobody else
// watches its probation: the updater's own limit of 120 one-second rounds, and a margin. An
// updater of an earlier build takes no watch lock yet still watches; its rounds start before
// this agent launches, so with the margin it always acts first and the two never roll back
// at once.
inline constexpr double probationSeconds = 120.0 + 15.0;

// The same bound ends the trust in a held watch lock: a running updater has ended this
// version's probation by then, so whoever still holds the lock (a stopped updater, a stray
// descriptor of the lock file) watches nothing.
bool updaterWatches(bool lockHeld, double secondsSinceLaunch);

// A rollback's drain asks the services' process groups to end at once, and ends by force what
// is still there after this pause: the updater's pause after it stops a failed version.
inline constexpr double rollbackPauseSeconds = 2.0;

// What one supervision step sees of the hand-over.
struct HandOverView {
    QJsonObject attempt;          // update-attempt.json as read (empty when there is none)
    QJsonObject ready;            // update-ready.json as read
    QString ownVersion;           // this build's version
    bool updaterWatching = false; // the watch lock is held, and not yet past probationSeconds
    bool receiptWritten = false;  // this run has confirmed its own probation
    double secondsSinceLaunch = 0;
};

enum class HandOverStep {
    none,            // no hand-over is unfinished: stop looking
    wait,            // the updater watches, or this version's services may still report
    finishConfirmed, // the new version confirmed: remove update-attempt.json
    rollBack,        // this version never confirmed and its time is up: put the previous back
    dropUnconfirmed, // another version's hand-over that never confirmed: block that version,
                     // remove its bundle if it lies beside this one, and the receipt
};

HandOverStep nextHandOverStep(const HandOverView& view);

// The version the hand-over receipt names ("" when it names none).
QString attemptVersion(const QJsonObject& attempt);

} // namespace tallowbay
