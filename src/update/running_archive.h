#pragma once

#include "core/release.h"

#include <QString>

#include <optional>

// The archive of the version the agent runs, kept in the staging area as the reference of the
// deltas that lead from it to later releases. It is kept from the moment that version is
// staged, as ".running-<version>-<sha256>.zip" (0600), with a record beside it, the same name
// ending in ".json" (0600: version, sha256, size); it goes when another version is staged,
// and when its version is rolled back or no longer runs. At most one is kept.
namespace tallowbay {

struct RunningArchive {
    QString path;
    QString version;
    QString sha256;
    qint64 size = 0;
};

// The kept archive's file name for release, and its record's.
QString runningArchiveName(const Release& release);
QString runningArchiveRecordName(const Release& release);

// Makes archive, the whole and checked archive of release that staging just used, the kept
// archive: moves it to its name in stagingArea and records it; every other kept archive goes.
// Returns false, with archive left where it was and the reason logged, when that fails.
bool keepRunningArchive(const QString& stagingArea, const Release& release,
                        const QString& archive) noexcept;

// The kept archive, when one is there whose record names it and whose file has the recorded
// size.
std::optional<RunningArchive> findRunningArchive(const QString& stagingArea);

// Removes every kept archive but that of version keepVersion (empty: all of them), and
// whatever else sits at their names. Errors are ignored.
void discardRunningArchives(const QString& stagingArea, const QString& keepVersion) noexcept;
// Removes the kept archive of version, if there is one (its version was rolled back).
void discardRunningArchiveOf(const QString& stagingArea, const QString& version) noexcept;

// The delta of release to fetch instead of its archive, given the kept archive: the first
// whose "from" and "from_sha256" name the kept archive's version and digest, and which is
// smaller than the archive it leads to.
std::optional<ReleaseDelta> deltaFor(const Release& release, const RunningArchive& kept);

// The delta's download, described as a release of its own for the kept parts of interrupted
// downloads: version "<version>-from-<from>", the delta's digest, size and address on
// origin.
Release deltaDownloadOf(const Release& release, const ReleaseDelta& delta, const QString& origin);

} // namespace tallowbay
