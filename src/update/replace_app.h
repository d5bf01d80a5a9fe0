#pragma once

#include <QString>

#include <functional>

namespace tallowbay {

// The previous bundle beside target: target's directory + ".Tallowbay-previous.app".
QString previousBundlePath(const QString& target);

// Where the new bundle is assembled beside target before the swap: target's directory +
// ".Tallowbay-incoming.app". Whatever lies there when no swap runs is an unfinished copy.
QString incomingBundlePath(const QString& target);

// Swaps the installed bundle at target for the one at staged and runs activate. target holds
// a whole bundle at every instant: the staged bundle is first brought beside it (copied
// there when it lies on another file system), then named as the previous bundle and
// exchanged with target in one atomic step, so the bundle that was installed ends up as the
// previous bundle (an older one there is removed first). beforeSwap, when given, runs once
// the new bundle lies complete beside target, just before the swap.
// When the staged bundle cannot be brought beside target, beforeSwap fails or the exchange is
// refused, that error is thrown and target is unchanged. When activate fails, target and the
// previous bundle are exchanged back, the rejected bundle is removed and activate's error is
// thrown; when that exchange fails too, target is removed and its error is thrown instead.
void replaceApp(const QString& staged, const QString& target, const std::function<void()>& activate,
                const std::function<void()>& beforeSwap = {});

} // namespace tallowbay
