#pragma once

#include <QString>

#include <functional>

namespace tallowbay {

// The previous bundle beside target: target's directory + ".Tallowbay-previous.app".
QString previousBundlePath(const QString& target);

// Swaps the installed bundle at target for the one at staged and runs activate. The bundle
// that was installed is kept as the previous bundle (an older one there is removed first).
// When the move into place or activate fails, target is restored from the previous bundle
// and that failure is thrown; when the restoring move fails too, its error is thrown instead.
// When target cannot be moved aside at all, its error is thrown and nothing has changed.
void replaceApp(const QString& staged, const QString& target,
                const std::function<void()>& activate);

} // namespace tallowbay
