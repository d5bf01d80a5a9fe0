#pragma once

#include <QString>

#include <chrono>

// The agent's side of the unpack helper (Contents/Helpers/tallowbay-unpack): the listing and
// the unpacking of a downloaded release archive run in that short-lived, confined program, so
// that the agent never parses the archive's bytes nor maps libarchive. Each call runs the
// helper to its end on the calling thread, through the platform's program runner: never on
// the main thread. The agent reads only its answer (platform/unpack_answer.h), at most a
// bounded line of it.
//
// Both calls throw UpdateError::invalidApp when the helper refuses the archive, exits with
// another status, dies of a signal (a crash, or killed), or writes anything but its one answer
// line; the helper's reason goes to the log. They throw UpdateError::unavailable when the
// helper still runs at the deadline (it is then ended with all it started) or the agent ends
// its programs because it is leaving, and PlatformError when the helper cannot be started.
namespace tallowbay {

// The bytes the release zip at archive unpacks to, as its listing declares them.
qint64 declaredUnpackedBytes(const QString& helper, const QString& archive,
                             std::chrono::milliseconds deadline);

// Unpacks the release zip at archive into folder, an existing, empty folder that the helper
// alone may write beneath while it runs. What it wrote before a failure stays for the caller.
void unpackReleaseArchive(const QString& helper, const QString& archive, const QString& folder,
                          std::chrono::milliseconds deadline);

} // namespace tallowbay
