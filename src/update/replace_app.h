#pragma once

#include <QString>

#include <functional>

namespace tallowbay {

// The previous bundle beside target: target's directory + ".Tallowbay-previous.app".
QString previousBundlePath(const QString& target);

// Where the new bundle is assembled beside target before the swap: target's directory +
// ".Tallowbay-incoming.app". Whatever lies there when no swap runs is an unfinished copy.
QString incomingBundlePath(const QString& target);

// Puts the bundle at from, one of the two hidden names beside target (the incoming bundle for
// an update, the previous bundle for a rollback), in place at target; the bundle that was
// installed there ends up as the previous bundle. Where the file system allows it, this is
// one atomic exchange of target with the previous bundle (an incoming bundle first takes the
// previous bundle's name). Where the file system cannot exchange, two renames back to back:
// target to the other hidden name, then from to target; a rollback then gives the displaced
// bundle the previous bundle's name. Only between those two renames does target hold no
// bundle; restoreCutSwap puts one back at the next start.
// Throws when the swap cannot be made; target then holds what it held before, unless putting
// it back failed too (then the error of the swap is thrown and the second one logged).
void swapIntoPlace(const QString& from, const QString& target);

// Swaps the installed bundle at target for the one at staged and runs activate. The staged
// bundle is first brought beside target (copied there when it lies on another file system),
// so that a copy cut short leaves only an unfinished incoming bundle; beforeSwap, when given,
// runs once the new bundle lies complete beside target. swapIntoPlace then puts it in place
// and makes the bundle that was installed the previous bundle (an older one there is removed
// first).
// When the staged bundle cannot be brought beside target, beforeSwap fails or the swap is
// refused, that error is thrown and target is unchanged. When activate fails, the previous
// bundle is swapped back into place, the rejected bundle is removed and activate's error is
// thrown; when that swap fails too, target is removed and its error is thrown instead.
void replaceApp(const QString& staged, const QString& target, const std::function<void()>& activate,
                const std::function<void()>& beforeSwap = {});

} // namespace tallowbay
