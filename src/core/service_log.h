#pragma once

#include "platform/unique_fd.h"

#include <QString>

// The log file a service's standard output and standard error are appended to.
namespace tallowbay {

// A log larger than this is cut when its service starts…
inline constexpr qint64 logCutThreshold = 5'000'000;
// …to its last this many bytes.
inline constexpr qint64 logKeptBytes = 1'000'000;

// When the file at path is a regular file (or a link to one) that can be read and written
// and holds more than logCutThreshold bytes, overwrites it in place (plain write, same file)
// with its last logKeptBytes bytes. Every failure is ignored; anything else at path, and a
// file that cannot be read or written, is left as it is, without waiting on it.
void cutLog(const QString& path) noexcept;

// Opens the log for appending, write-only, blocking and close-on-exec, creating it empty with
// permissions 0600 when it does not exist. Returns the descriptor, or none on failure, which
// includes anything at path that is not a regular file or a link to one (a FIFO, a device).
UniqueFd openLog(const QString& path) noexcept;

} // namespace tallowbay
