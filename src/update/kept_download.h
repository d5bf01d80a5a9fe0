#pragma once

#include "core/release.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The bytes of an interrupted archive download, kept in the staging area so that the next
// attempt for the same release asks only for the rest. The part is named for the release's
// version and digest, ".partial-<version>-<sha256>.zip" (0600), and a record beside it,
// the same name ending in ".json" (0600), holds what the server identified the archive by
// and when the download last made progress. At most one part is ever kept; it belongs to one
// release, and goes after 24 hours without progress. Whatever else sits at those names (a
// folder, a link) is no part and goes when the staging area is tidied; a link goes without
// its target.
namespace tallowbay {

inline constexpr double keptDownloadLifetimeSeconds = 24 * 60 * 60;

struct KeptDownloadRecord {
    QString version;
    QString sha256;
    QString validator;     // the archive's ETag or Last-Modified, as the server sent it;
                           // empty when it sent neither
    qint64 size = 0;       // the whole archive's size, as the release declares it
    qint64 bytes = 0;      // bytes of the archive the part holds
    double progressAt = 0; // when an attempt last added to it, seconds since 1970 (UTC)
};

// The part's file name for release, and its record's.
QString keptDownloadName(const Release& release);
QString keptDownloadRecordName(const Release& release);

QJsonObject keptDownloadRecordObject(const KeptDownloadRecord& record);
// The record of a JSON object; nothing when a member is missing or of the wrong kind.
std::optional<KeptDownloadRecord> parseKeptDownloadRecord(const QJsonObject& object);

// Whether a part of partBytes bytes with record can be resumed for release at now: the
// record names the release's version, digest and size, matches the part's size, which is
// short of the whole archive, and progress was made within the last 24 hours. The validator
// may be empty (the server named none): the rest is then asked for without one.
bool keptDownloadResumable(const KeptDownloadRecord& record, const Release& release,
                           qint64 partBytes, double now);

// Where an attempt to download release writes, and what it continues.
struct DownloadStart {
    QString path;      // the part: staging area / keptDownloadName
    qint64 offset = 0; // bytes kept from earlier attempts; 0: a new, empty file
    QString validator; // what the kept bytes were identified by (with offset > 0); empty
                       // when nothing named them, or more than maximumValidatorBytes did
    double progressAt = 0;
};

// Tidies the staging area for a download of release and prepares its file: every other part
// and record goes (and the unnamed download files of older versions of the agent), release's
// own part stays when its record allows resuming it, or else is made again, empty, 0600.
// Throws PlatformError when the file cannot be made.
DownloadStart prepareDownload(const QString& stagingArea, const Release& release, double now);

// Makes release's part again, empty, 0600, without its record and without tidying anything
// else (an archive rebuilt from a delta is written there while the delta's part is still in
// use); returns its path. Throws PlatformError when the file cannot be made.
QString makeEmptyDownload(const QString& stagingArea, const Release& release);

// After an attempt that started at start failed without a verdict on the archive (the
// connection, a time-out, the helper's end): keeps the bytes the part holds with a fresh
// record naming validator, or else the kept one (either may be empty), when there are any;
// otherwise the part goes. Errors are not passed on: a part that cannot be recorded goes.
void keepInterruptedDownload(const DownloadStart& start, const Release& release,
                             const QString& validator, double now) noexcept;

// Removes release's part and record (a download that was refused, or that staging used).
void dropDownload(const QString& stagingArea, const Release& release) noexcept;

// Removes every part and record in the staging area but those of the releases in keep (none:
// all of them), and those of keep when they can no longer be resumed at now. Errors are
// ignored.
void discardKeptDownloads(const QString& stagingArea, const QList<Release>& keep,
                          double now) noexcept;

// Whether the staging area keeps a part of release that a download would resume at now.
bool hasResumableDownload(const QString& stagingArea, const Release& release, double now);

// Removes the parts and records that can no longer be resumed at now (24 hours without
// progress, or a record that is missing or does not match its part), whatever their release.
void discardStaleKeptDownloads(const QString& stagingArea, double now) noexcept;

} // namespace tallowbay
