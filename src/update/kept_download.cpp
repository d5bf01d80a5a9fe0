/*
 * Keeps an interrupted download on disk so that a later attempt can continue it, as two files in
 * the staging area: the part, and a JSON record of its release, validator, length and last
 * progress. Preparing a download first tidies the area, then hands back the kept length and
 * validator or makes an empty part. An interruption measures the part and writes the record, or
 * drops both. The same test decides at both ends whether a part can be continued, and no state is
 * held in memory between calls.
 */
#include "update/kept_download.h"

#include "core/diagnostics.h"
#include "core/state_files.h"
#include "platform/file_system.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"
#include "shared/helper_protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

namespace tallowbay {
namespace {

const QString partPrefix = QStringLiteral(".partial-");
const QString partSuffix = QStringLiteral(".zip");
const QString recordSuffix = QStringLiteral(".json");
// The unnamed download files of agents that kept nothing between attempts.
const QString unnamedPrefix = QStringLiteral(".download-");

// Part and record share this stem, so either leads to the other: version 1.2 with digest ab gives
// .partial-1.2-ab.zip and .partial-1.2-ab.json.
QString stemOf(const QString& version, const QString& sha256) {
    return partPrefix + version + QLatin1Char('-') + sha256;
}

// Fills in just the three fields that the resumable test compares.
Release releaseOf(const KeptDownloadRecord& record) {
    Release release;
    release.version = record.version;
    release.sha256 = record.sha256;
    release.size = record.size;
    return release;
}

// Bytes of a regular file that is not a link; nothing for anything else.
std::optional<qint64> regularFileBytes(const QString& path) {
    struct stat status {};
    // lstat looks at the entry itself, so a link is refused even when it points to a regular file.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<qint64>(status.st_size);
}

// Whether the part named stem, with its record, may stay; keep says for which releases,
// anyRelease lets the part of any release stay.
bool mayStay(const QString& area, const QString& stem, const QList<Release>& keep, bool anyRelease,
             double now) {
    const std::optional<qint64> bytes = regularFileBytes(joinPath(area, stem + partSuffix));
    const std::optional<KeptDownloadRecord> record =
        parseKeptDownloadRecord(readJSON(joinPath(area, stem + recordSuffix)));
    // The record must name the very release its file name was built from; one moved under another
    // stem vouches for nothing.
    if (!bytes || !record || stemOf(record->version, record->sha256) != stem)
        return false;
    const auto named = [&](const Release& release) {
        return release.version == record->version && release.sha256 == record->sha256 &&
               release.size == record->size;
    };
    if (!anyRelease && std::none_of(keep.cbegin(), keep.cend(), named))
        return false;
    // The record is compared with a release made from itself, so the identity checks pass by
    // construction and what decides is the part's real length and the age of its progress.
    return keptDownloadResumable(*record, releaseOf(*record), *bytes, now);
}

void tidy(const QString& area, const QList<Release>& keep, bool anyRelease, double now) noexcept {
    try {
        // Every kind of entry: a folder or a link planted at one of these names would block the
        // part's file for good. Removal never follows a link.
        const QStringList names = QDir(area).entryList(
            {partPrefix + QLatin1Char('*'), unnamedPrefix + QLatin1Char('*')},
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Grouped by stem so that a part and its record stay or go together. Either one alone
        // fails mayStay, which needs both, and is removed.
        std::map<QString, QStringList> byStem;
        for (const QString& name : names) {
            QString stem = name;
            if (name.startsWith(partPrefix) && name.endsWith(partSuffix))
                stem.chop(partSuffix.size());
            else if (name.startsWith(partPrefix) && name.endsWith(recordSuffix))
                stem.chop(recordSuffix.size());
            byStem[stem].append(name);
        }
        for (const auto& [stem, files] : byStem) {
            // Entries with the unnamed prefix fail the first condition and are removed whatever
            // their age.
            if (stem.startsWith(partPrefix) && mayStay(area, stem, keep, anyRelease, now))
                continue;
            for (const QString& name : files)
                removeQuietly(joinPath(area, name));
        }
    } catch (...) {
        qCInfo(updateLog) << "tidying the kept downloads failed:" << currentErrorText();
    }
}

// The file name comes from the record's own fields, which is the match mayStay later asks for.
void writeRecord(const QString& area, const KeptDownloadRecord& record) {
    atomicJSON(keptDownloadRecordObject(record),
               joinPath(area, stemOf(record.version, record.sha256) + recordSuffix));
}

} // namespace

QString keptDownloadName(const Release& release) {
    return stemOf(release.version, release.sha256) + partSuffix;
}

QString keptDownloadRecordName(const Release& release) {
    return stemOf(release.version, release.sha256) + recordSuffix;
}

QJsonObject keptDownloadRecordObject(const KeptDownloadRecord& record) {
    return {{QLatin1StringView("version"), record.version},
            {QLatin1StringView("sha256"), record.sha256},
            {QLatin1StringView("validator"), record.validator},
            {QLatin1StringView("size"), record.size},
            {QLatin1StringView("bytes"), record.bytes},
            {QLatin1StringView("progress_at"), record.progressAt}};
}

std::optional<KeptDownloadRecord> parseKeptDownloadRecord(const QJsonObject& object) {
    // A missing key gives an undefined value, which fails the type checks below, so an empty
    // object yields no record.
    const auto text = [&](QLatin1StringView key) { return object.value(key); };
    const QJsonValue version = text(QLatin1StringView("version"));
    const QJsonValue sha256 = text(QLatin1StringView("sha256"));
    const QJsonValue validator = text(QLatin1StringView("validator"));
    const QJsonValue size = text(QLatin1StringView("size"));
    const QJsonValue bytes = text(QLatin1StringView("bytes"));
    const QJsonValue progressAt = text(QLatin1StringView("progress_at"));
    // toInteger gives 0 for a number that is not whole, so a size of 1.5 compares as 1.5 against 0
    // and the record is refused instead of being rounded.
    if (!version.isString() || !sha256.isString() || !validator.isString() || !size.isDouble() ||
        !bytes.isDouble() || !progressAt.isDouble() ||
        size.toDouble() != static_cast<double>(size.toInteger()) ||
        bytes.toDouble() != static_cast<double>(bytes.toInteger()))
        return std::nullopt;
    return KeptDownloadRecord{version.toString(), sha256.toString(), validator.toString(),
                              size.toInteger(),   bytes.toInteger(), progressAt.toDouble()};
}

// The recorded length must equal the part's, so a part that grew or shrank after its record was
// written is not continued. Of 1000 bytes, 1 to 999 can be resumed; 0 and 1000 cannot, as there is
// nothing to continue or nothing left to ask for.
bool keptDownloadResumable(const KeptDownloadRecord& record, const Release& release,
                           qint64 partBytes, double now) {
    // The validator may be absent: the rest is then asked for by Range alone, and the signed
    // digest tells whether the bytes kept and the bytes fetched are of one file.
    return record.version == release.version && record.sha256 == release.sha256 &&
           record.size == release.size && record.bytes > 0 && record.bytes == partBytes &&
           record.bytes < release.size && now - record.progressAt <= keptDownloadLifetimeSeconds;
}

DownloadStart prepareDownload(const QString& stagingArea, const Release& release, double now) {
    makeDirectories(stagingArea);
    // Comes before the record is read: tidying applies the resumable test for this release, which
    // the reading below does not repeat. Downloads of other releases go here too.
    tidy(stagingArea, {release}, false, now);
    DownloadStart start;
    start.path = joinPath(stagingArea, keptDownloadName(release));
    if (const std::optional<KeptDownloadRecord> record = parseKeptDownloadRecord(
            readJSON(joinPath(stagingArea, keptDownloadRecordName(release))));
        record && QFileInfo::exists(start.path)) {
        start.offset = record->bytes;
        // One past the bound counts as none: no request carries it.
        start.validator = isUsableValidator(record->validator) ? record->validator : QString();
        start.progressAt = record->progressAt;
        // The old record stays in place during the resumed transfer. Should the part grow without
        // a new record being written, the lengths differ and the next tidying drops both.
        return start;
    }
    makeEmptyDownload(stagingArea, release);
    return start;
}

QString makeEmptyDownload(const QString& stagingArea, const Release& release) {
    const QString path = joinPath(stagingArea, keptDownloadName(release));
    // The record goes before the part is emptied, so that it does not describe bytes that are no
    // longer there.
    removeQuietly(joinPath(stagingArea, keptDownloadRecordName(release)));
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes a link at this name an error instead of truncating the file it points to.
    const UniqueFd file(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The mode given to open counts only for a file it creates; fchmod sets it on one that was
    // already there.
    if (!file || ::fchmod(file.get(), 0600) != 0)
        throwSystemError(QStringLiteral("cannot create the download file"), path, errno);
    return path;
}

// Called while another error is being handled, so it lets none of its own out; whatever cannot be
// kept is dropped.
void keepInterruptedDownload(const DownloadStart& start, const Release& release,
                             const QString& validator, double now) noexcept {
    const QString area = QFileInfo(start.path).path();
    try {
        KeptDownloadRecord record;
        record.version = release.version;
        record.sha256 = release.sha256;
        record.size = release.size;
        // An attempt that brought no validator leaves the one it started with in force.
        record.validator = validator.isEmpty() ? start.validator : validator;
        // Measured on disk; a part that is missing or not a regular file counts as 0 bytes and so
        // is dropped.
        record.bytes = regularFileBytes(start.path).value_or(0);
        // An attempt that gained nothing keeps the old date, so repeated failures do not extend
        // the part's lifetime. Started at 400 bytes, a part still at 400 with the same validator
        // keeps its date; one at 450 is dated now.
        const bool progressed = record.bytes > start.offset || record.validator != start.validator;
        record.progressAt = progressed ? now : start.progressAt;
        if (keptDownloadResumable(record, release, record.bytes, now)) {
            writeRecord(area, record);
            qCInfo(updateLog) << "kept" << record.bytes << "of" << release.size << "bytes of"
                              << release.version << "for the next attempt";
            return;
        }
    } catch (...) {
        qCInfo(updateLog) << "the interrupted download cannot be kept:" << currentErrorText();
    }
    // Reached when the part is not resumable and also when writing the record failed, so no part
    // is left without one.
    dropDownload(area, release);
}

void dropDownload(const QString& stagingArea, const Release& release) noexcept {
    removeQuietly(joinPath(stagingArea, keptDownloadName(release)));
    removeQuietly(joinPath(stagingArea, keptDownloadRecordName(release)));
}

void discardKeptDownloads(const QString& stagingArea, const QList<Release>& keep,
                          double now) noexcept {
    // An empty keep list matches no release, so every kept download goes.
    tidy(stagingArea, keep, false, now);
}

void discardStaleKeptDownloads(const QString& stagingArea, double now) noexcept {
    // With anyRelease set the empty list is not consulted: a part stays for whichever release its
    // record names, as long as the two agree and its progress is recent enough.
    tidy(stagingArea, {}, true, now);
}

// Asks the question tidying asks, but removes nothing, so a caller can choose between continuing
// this part and another way before prepareDownload changes the area.
bool hasResumableDownload(const QString& stagingArea, const Release& release, double now) {
    return mayStay(stagingArea, stemOf(release.version, release.sha256), {release}, false, now);
}

} // namespace tallowbay
