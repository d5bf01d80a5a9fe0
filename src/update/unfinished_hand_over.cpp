#include "update/unfinished_hand_over.h"

#include <QJsonValue>

namespace tallowbay {

QString attemptVersion(const QJsonObject& attempt) {
    const QJsonValue version = attempt.value(QLatin1String("version"));
    return version.isString() ? version.toString() : QString();
}

bool updaterWatches(bool lockHeld, double secondsSinceLaunch) {
    return lockHeld && secondsSinceLaunch < probationSeconds;
}

HandOverStep nextHandOverStep(const HandOverView& view) {
    if (view.attempt.isEmpty())
        return HandOverStep::none;
    // While the updater runs, the probation and its receipts are its business alone.
    if (view.updaterWatching)
        return HandOverStep::wait;

    if (!view.ownVersion.isEmpty() && attemptVersion(view.attempt) == view.ownVersion) {
        if (view.receiptWritten)
            return HandOverStep::finishConfirmed;
        return view.secondsSinceLaunch >= probationSeconds ? HandOverStep::rollBack
                                                           : HandOverStep::wait;
    }

    // Another version's hand-over, and this version is the one installed: the updater died
    // before that version was swapped in, or after it was swapped out again. Only a ready
    // receipt with the hand-over's nonce shows that it ever confirmed.
    const QJsonValue nonce = view.attempt.value(QLatin1String("nonce"));
    const QJsonValue answer = view.ready.value(QLatin1String("nonce"));
    if (nonce.isString() && answer.isString() && answer.toString() == nonce.toString())
        return HandOverStep::finishConfirmed;
    return HandOverStep::dropUnconfirmed;
}

} // namespace tallowbay
