#pragma once

#include <QString>

#include <optional>

namespace tallowbay {

// Makes path a folder that only this user can enter: creates it with mode 0700 when it is
// missing, and accepts one that is there only when it is a directory itself (not a link to
// one, not a file) owned by this user; a folder of this user with another mode is set to
// 0700. The checks are made on the opened folder, so a name swapped between the steps cannot
// pass. Throws PlatformError saying why the folder cannot be used.
void makePrivateFolder(const QString& path);

// Where this user's per-session files of the agent go (the activation socket, the
// single-instance lock): $XDG_RUNTIME_DIR when it is a directory of this user that nobody
// else can enter, otherwise the folder "<bundle id>-<user id>" in the temporary directory,
// made by makePrivateFolder. In a shared temporary directory another user can create that
// name first; such a folder is never used: none is returned then, and the reason is logged.
std::optional<QString> userRuntimeFolder(const QString& bundleIdentifier);

} // namespace tallowbay
