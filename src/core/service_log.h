#pragma once

#include <QString>

// The log file a service's standard output and standard error are appended to.
namespace tallowbay {

// A log larger than this is cut when its service starts…
inline constexpr qint64 logCutThreshold = 5'000'000;
// …to its last this many bytes.
inline constexpr qint64 logKeptBytes = 1'000'000;

// When the file at path can be read and holds more than logCutThreshold bytes, overwrites it
// in place (plain write, same file) with its last logKeptBytes bytes. Every failure is
// ignored; a file that cannot be read or written is left as it is.
void cutLog(const QString& path) noexcept;

// Opens the log for appending, write-only and close-on-exec, creating it empty with
// permissions 0600 when it does not exist. Returns the descriptor, or -1 on failure.
int openLog(const QString& path) noexcept;

} // namespace tallowbay
