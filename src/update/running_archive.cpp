/*
 * Keeps the zip of a staged release in the staging area beside a JSON record, so that a later
 * release can be fetched as a delta against it. Names built from version and digest tie the two
 * files together, and the directory itself is the only state. Staging writes the pair; a later
 * lookup accepts it only when name, record and file agree, and the delta functions turn that
 * result into a download. Removal works from the records, so files without a usable one go too.
 */
#include "update/running_archive.h"

#include "core/diagnostics.h"
#include "core/state_files.h"
#include "platform/file_system.h"
#include "platform/platform_error.h"
#include "update/manifest.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

namespace tallowbay {
namespace {

// The leading dot hides these entries, which is why each listing below asks for QDir::Hidden.
const QString prefix = QStringLiteral(".running-");
const QString archiveSuffix = QStringLiteral(".zip");
const QString recordSuffix = QStringLiteral(".json");

QString stemOf(const QString& version, const QString& sha256) {
    return prefix + version + QLatin1Char('-') + sha256;
}

// Removes every entry at a kept archive's names whose stem's record does not pass keep.
void discardWhere(const QString& area, const std::function<bool(const QString&)>& keep) noexcept {
    try {
        // AllEntries and System also list folders and dangling links, so whatever occupies such a
        // name is found.
        const QStringList names = QDir(area).entryList({prefix + QLatin1Char('*')},
                                                       QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            QString stem = name;
            if (stem.endsWith(archiveSuffix))
                stem.chop(archiveSuffix.size());
            else if (stem.endsWith(recordSuffix))
                stem.chop(recordSuffix.size());
            const QString version = readJSON(joinPath(area, stem + recordSuffix))
                                        .value(QLatin1String("version"))
                                        .toString();
            // The record is read anew for each entry. Once a rejected pair's ".json" is gone, its
            // ".zip" yields no version and is removed without asking keep.
            if (version.isEmpty() || !keep(version))
                removeQuietly(joinPath(area, name));
        }
    } catch (...) {
        qCInfo(updateLog) << "tidying the kept archive failed:" << currentErrorText();
    }
}

} // namespace

QString runningArchiveName(const Release& release) {
    return stemOf(release.version, release.sha256) + archiveSuffix;
}

QString runningArchiveRecordName(const Release& release) {
    return stemOf(release.version, release.sha256) + recordSuffix;
}

bool keepRunningArchive(const QString& stagingArea, const Release& release,
                        const QString& archive) noexcept {
    const QString stem = stemOf(release.version, release.sha256);
    const QString kept = joinPath(stagingArea, stem + archiveSuffix);
    const QString record = joinPath(stagingArea, stem + recordSuffix);
    try {
        removeQuietly(kept); // a folder or a link planted there would block the name
        // The record goes first: a stop before the rename leaves a record without its archive,
        // which findRunningArchive skips.
        atomicJSON({{QLatin1StringView("version"), release.version},
                    {QLatin1StringView("sha256"), release.sha256},
                    {QLatin1StringView("size"), release.size}},
                   record);
        const QByteArray from = QFile::encodeName(archive);
        // The mode is set before the move, so the file never stands at its kept name with wider
        // permissions.
        if (::chmod(from.constData(), 0600) != 0 ||
            std::rename(from.constData(), QFile::encodeName(kept).constData()) != 0)
            throwSystemError(QStringLiteral("cannot keep the archive as"), kept, errno);
    } catch (...) {
        qCInfo(updateLog) << "the archive of" << release.version
                          << "is not kept for deltas:" << currentErrorText();
        // Archives of other versions are still untouched here, because the tidying starts only
        // after the move succeeded.
        removeQuietly(record);
        return false;
    }
    // At most one: the archive of any other version is no longer of use.
    discardWhere(stagingArea, [&](const QString& version) { return version == release.version; });
    // The same version staged again with another digest leaves the earlier one behind.
    const QStringList names =
        QDir(stagingArea)
            .entryList({prefix + release.version + QLatin1Char('-') + QLatin1Char('*')},
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The dot ends the digest: with stem ".running-2.0-ab", the names ".running-2.0-ab.zip" and
    // ".running-2.0-ab.json" stay, while ".running-2.0-cd.zip" goes.
    for (const QString& name : names)
        if (!name.startsWith(stem + QLatin1Char('.')))
            removeQuietly(joinPath(stagingArea, name));
    return true;
}

std::optional<RunningArchive> findRunningArchive(const QString& stagingArea) {
    const QStringList records = QDir(stagingArea)
                                    .entryList({prefix + QLatin1Char('*') + recordSuffix},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : records) {
        const QJsonObject record = readJSON(joinPath(stagingArea, name));
        const QJsonValue version = record.value(QLatin1String("version"));
        const QJsonValue sha256 = record.value(QLatin1String("sha256"));
        const QJsonValue size = record.value(QLatin1String("size"));
        if (!version.isString() || !sha256.isString() || !size.isDouble())
            continue;
        const QString stem = stemOf(version.toString(), sha256.toString());
        // The name must follow from the record's own fields. This also keeps the path built below
        // inside stagingArea, since a field containing a slash can never match a directory entry's
        // name.
        if (name != stem + recordSuffix)
            continue;
        // toInteger gives 0 for a number that is not whole, so a recorded size of 1.5 could match
        // only an empty file.
        RunningArchive kept{joinPath(stagingArea, stem + archiveSuffix), version.toString(),
                            sha256.toString(), size.toInteger()};
        struct stat status {};
        // lstat does not follow a link, so a link at the archive's name fails the regular file
        // test. Only the size is compared here; the digest is passed on from the record without
        // being recomputed.
        if (::lstat(QFile::encodeName(kept.path).constData(), &status) != 0 ||
            !S_ISREG(status.st_mode) || status.st_size != kept.size)
            continue;
        return kept;
    }
    return std::nullopt;
}

void discardRunningArchives(const QString& stagingArea, const QString& keepVersion) noexcept {
    // An empty keepVersion makes this false for every version, which clears all entries.
    discardWhere(stagingArea, [&](const QString& version) {
        return !keepVersion.isEmpty() && version == keepVersion;
    });
}

void discardRunningArchiveOf(const QString& stagingArea, const QString& version) noexcept {
    // Other versions are kept here, but entries whose record gives no version are removed as well.
    discardWhere(stagingArea, [&](const QString& kept) { return kept != version; });
}

// Both version and digest must match, as one version can be staged with different archives. The
// first match in list order wins, even if a later one is smaller, and a delta as large as the full
// archive is passed over.
std::optional<ReleaseDelta> deltaFor(const Release& release, const RunningArchive& kept) {
    for (const ReleaseDelta& delta : release.deltas)
        if (delta.from == kept.version && delta.from_sha256 == kept.sha256 &&
            delta.size < release.size)
            return delta;
    return std::nullopt;
}

Release deltaDownloadOf(const Release& release, const ReleaseDelta& delta, const QString& origin) {
    Release download;
    // Going from 1.4 to 1.5 gives "1.5-from-1.4", which keeps the delta's partial download apart
    // from that of the full 1.5 archive. The URL below still takes the plain versions.
    download.version = release.version + QStringLiteral("-from-") + delta.from;
    download.url = releaseDeltaURL(origin, release.version, delta.from);
    download.sha256 = delta.sha256;
    download.size = delta.size;
    download.minimum_macos = release.minimum_macos;
    return download;
}

} // namespace tallowbay
