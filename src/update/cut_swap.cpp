/*
 * Picks which of two bundles beside an empty installed path goes back there, and renames it into
 * place. At a start, restoreCutSwapAtStart takes the path from the hand-over receipt and passes it
 * to restoreCutSwap, which gathers the versions into a CutSwapView for cutSwapChoice. That choice
 * depends on the view alone; the functions around it read the disk and turn exceptions into a
 * logged "nothing restored".
 */
#include "update/cut_swap.h"

#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "platform/process_control.h"
#include "platform/release_tools.h"
#include "update/replace_app.h"
#include "update/unfinished_hand_over.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

namespace tallowbay {
namespace {

// The version of the whole bundle of this application at path: a directory of its own (not a
// link), its executable and Info.plist there, as the structural bundle check requires.
std::optional<QString> wholeBundleVersion(const QString& path, const QString& identifier) {
    // isDir follows links, hence the separate link test. A bundle failing any check here counts as
    // absent, which leaves the choice to the other one.
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink() || !bundleSignatureIsValid(path))
        return std::nullopt;
    const auto bundle = readBundle(path);
    if (!bundle || bundle->identifier != identifier ||
        bundle->shortVersion.typeId() != QMetaType::QString)
        return std::nullopt;
    return bundle->shortVersion.toString();
}

// exists() is false for a link whose target is missing; the second test makes such a link count as
// something.
bool nothingAt(const QString& path) {
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

} // namespace

CutSwapChoice cutSwapChoice(const CutSwapView& view) {
    if (!view.previousVersion && !view.incomingVersion)
        return CutSwapChoice::nothing;
    if (!view.previousVersion)
        return CutSwapChoice::incoming;
    if (!view.incomingVersion)
        return CutSwapChoice::previous;
    // With previous 2.0, incoming 2.1 and attempt 2.1, incoming goes back; if 2.1 is also blocked,
    // previous does. Versions are compared as text for equality, never for order.
    if (!view.attemptVersion.isEmpty() && view.attemptVersion != view.blockedVersion) {
        if (*view.incomingVersion == view.attemptVersion)
            return CutSwapChoice::incoming;
        if (*view.previousVersion == view.attemptVersion)
            return CutSwapChoice::previous;
    }
    return CutSwapChoice::previous;
}

bool restoreCutSwap(const QString& target, const QString& identifier) noexcept {
    try {
        if (!nothingAt(target))
            return false;
        const QString previous = previousBundlePath(target);
        const QString incoming = incomingBundlePath(target);
        CutSwapView view;
        view.previousVersion = wholeBundleVersion(previous, identifier);
        view.incomingVersion = wholeBundleVersion(incoming, identifier);
        view.attemptVersion = attemptVersion(readJSON(handOverReceiptPath()));
        const QJsonValue blocked =
            readJSON(blockedRecordPath()).value(QLatin1String("blocked_version"));
        // A missing or non-string value becomes empty and so blocks nothing, since cutSwapChoice
        // compares it only with a non-empty attempt.
        view.blockedVersion = blocked.isString() ? blocked.toString() : QString();

        const CutSwapChoice choice = cutSwapChoice(view);
        if (choice == CutSwapChoice::nothing)
            return false;
        const QString chosen = choice == CutSwapChoice::previous ? previous : incoming;
        qCWarning(updateLog) << "no bundle at" << target << "after a swap cut short: putting"
                             << chosen << "back there";
        moveItem(chosen, target); // fails when another start was quicker
        return true;
    } catch (...) {
        qCWarning(updateLog) << "cannot put a bundle back at" << target << "-"
                             << currentErrorText();
        return false;
    }
}

std::optional<QString> restoreCutSwapAtStart(const ProcessControl& processes,
                                             const QString& identifier) noexcept {
    try {
        const QJsonValue target = readJSON(handOverReceiptPath()).value(QLatin1String("target"));
        // A relative path would depend on the working directory of this start, so only an absolute
        // one is accepted.
        if (!target.isString() || !QFileInfo(target.toString()).isAbsolute())
            return std::nullopt;
        // Asked before the target is looked at: between a running updater's renames an empty path
        // is a passing state.
        if (processes.lockHeld(updateWatchLockPath()))
            return std::nullopt;
        if (!restoreCutSwap(target.toString(), identifier))
            return std::nullopt;
        return target.toString();
    } catch (...) {
        qCWarning(updateLog) << "cannot look for a swap cut short:" << currentErrorText();
        return std::nullopt;
    }
}

} // namespace tallowbay
