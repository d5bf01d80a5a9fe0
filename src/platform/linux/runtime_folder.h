#pragma once

#include <QString>

namespace tallowbay {

// Where this user's per-session files of the agent go (the activation socket, the
// single-instance lock): $XDG_RUNTIME_DIR when it is a directory of this user that nobody
// else can enter, otherwise the temporary directory.
QString userRuntimeFolder();

} // namespace tallowbay
