#pragma once

#include "core/release.h"

#include <QString>

// Room checks before an update writes much: a download and its unpacking that cannot fit in
// the staging area are refused before anything is fetched, and a staged bundle that cannot be
// copied beside the installed one before the hand-over, so that a full disk costs neither a
// download nor a drain that leads nowhere.
namespace tallowbay {

// The most bytes a release archive may unpack to: the sum of uncompressed sizes that the
// archive check accepts (validate_archive.py), whatever the archive's own size.
inline constexpr qint64 maximumUnpackedBytes = 512LL * 1024 * 1024;

// What the staging area must have free before a download of release that continues keptBytes
// already on disk: the rest of the archive, and the most the archive may unpack to (beside it,
// before it goes).
qint64 roomBeforeDownload(const Release& release, qint64 keptBytes);

// Throws UpdateError::unavailable when the file system of folder has fewer than needed bytes
// free, after logging what for, how much was needed and how much was free. Passes the
// platform's error on when the free space cannot be read.
void requireRoom(const QString& folder, qint64 needed, const QString& purpose);

// Throws as requireRoom when the staged bundle must be copied onto the file system of the
// installed bundle's folder (another one than the staging area's) and that one cannot hold the
// copy; a rename on one file system needs no room.
void requireRoomForIncomingCopy(const QString& staged, const QString& target);

} // namespace tallowbay
