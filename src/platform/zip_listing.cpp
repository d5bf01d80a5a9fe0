#include "platform/zip_listing.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <optional>

namespace tallowbay {
namespace {

constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
constexpr quint32 endRecordSignature = 0x06054b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 dataDescriptorSignature = 0x08074b50;

constexpr qsizetype localHeaderSize = 30;
constexpr qsizetype centralHeaderSize = 46;
constexpr qsizetype endRecordSize = 22;
constexpr qsizetype zip64LocatorSize = 20;
constexpr qsizetype largestComment = 0xffff;

constexpr quint16 unicodePathField = 0x7075;

constexpr quint16 flagEncrypted = 0x0001;
constexpr quint16 flagDataDescriptor = 0x0008;
constexpr quint16 flagPatchedData = 0x0020;
constexpr quint16 flagStrongEncryption = 0x0040;
constexpr quint16 flagUtf8Name = 0x0800;
constexpr quint16 flagMaskedHeader = 0x2000;
// The flags that change how an entry is read; local and central header must agree on them.
constexpr quint16 flagsThatMatter = flagEncrypted | flagDataDescriptor | flagPatchedData |
                                    flagStrongEncryption | flagUtf8Name | flagMaskedHeader;

constexpr quint32 typeMask = 0170000;
constexpr quint32 typeDirectory = 0040000;
constexpr quint32 typeRegular = 0100000;
constexpr quint32 typeSymlink = 0120000;
constexpr quint32 setIdAndSticky = 07000;

struct Refused {
    ZipRefusal why;
};

quint16 le16(QByteArrayView bytes, qsizetype at) {
    return static_cast<quint16>(static_cast<quint8>(bytes[at]) | static_cast<quint8>(bytes[at + 1])
                                                                     << 8);
}

quint32 le32(QByteArrayView bytes, qsizetype at) {
    return static_cast<quint32>(le16(bytes, at)) | static_cast<quint32>(le16(bytes, at + 2)) << 16;
}

quint64 le64(QByteArrayView bytes, qsizetype at) {
    return static_cast<quint64>(le32(bytes, at)) | static_cast<quint64>(le32(bytes, at + 4)) << 32;
}

// The bytes [at, at + length) of archive, which must lie within [0, end).
QByteArrayView span(QByteArrayView archive, quint64 at, quint64 length, quint64 end) {
    if (at > end || length > end - at)
        throw Refused{ZipRefusal::malformed};
    return archive.sliced(static_cast<qsizetype>(at), static_cast<qsizetype>(length));
}

// Walks an extra field block, which must consist of whole (id, length, data) records, and
// checks every Unicode Path field against the header's name.
void checkExtraFields(QByteArrayView extra, QByteArrayView name) {
    qsizetype at = 0;
    while (at < extra.size()) {
        if (extra.size() - at < 4)
            throw Refused{ZipRefusal::malformed};
        const quint16 id = le16(extra, at);
        const quint16 length = le16(extra, at + 2);
        at += 4;
        if (extra.size() - at < length)
            throw Refused{ZipRefusal::malformed};
        const QByteArrayView data = extra.sliced(at, length);
        at += length;
        // Version (1 byte) and the CRC-32 of the header's name (4 bytes), then a UTF-8 name
        // that readers aware of the field take instead of the header's.
        if (id == unicodePathField && (data.size() < 5 || data.sliced(5) != name))
            throw Refused{ZipRefusal::unicodePathMismatch};
    }
}

// The kind the archive check gives an entry: from the file type of the Unix mode when there is
// one, otherwise a directory exactly when the name ends in "/".
ZipEntryKind kindOf(quint32 mode, QByteArrayView name) {
    switch (mode & typeMask) {
    case typeSymlink:
        return ZipEntryKind::symlink;
    case typeDirectory:
        return ZipEntryKind::directory;
    case 0:
    case typeRegular:
        return name.endsWith('/') ? ZipEntryKind::directory : ZipEntryKind::file;
    default:
        throw Refused{ZipRefusal::specialEntry};
    }
}

// Relative, "/"-separated, no empty, "." or ".." component (a directory's one trailing "/"
// aside), no NUL byte.
void checkName(QByteArrayView name, ZipEntryKind kind) {
    if (name.isEmpty() || name.contains('\0') || name.startsWith('/'))
        throw Refused{ZipRefusal::unsafeName};
    QByteArrayView path = name;
    if (path.endsWith('/')) {
        if (kind != ZipEntryKind::directory)
            throw Refused{ZipRefusal::unsafeName};
        path.chop(1);
    }
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        const QByteArrayView component = path.sliced(start, end - start);
        if (component.isEmpty() || component == "." || component == "..")
            throw Refused{ZipRefusal::unsafeName};
        start = end + 1;
    }
}

// Where the end record starts, found as the archive check finds it: the last 22 bytes when
// they are a record without comment, else the last record signature within the largest
// comment's reach of the end.
qsizetype findEndRecord(QByteArrayView archive) {
    const qsizetype size = archive.size();
    if (size < endRecordSize)
        throw Refused{ZipRefusal::notZip};
    const qsizetype last = size - endRecordSize;
    if (le32(archive, last) == endRecordSignature && le16(archive, last + 20) == 0)
        return last;
    const qsizetype lowest = std::max<qsizetype>(0, size - endRecordSize - largestComment - 1);
    for (qsizetype at = size - 4; at >= lowest; --at) {
        if (le32(archive, at) != endRecordSignature)
            continue;
        // The last signature decides, even when no whole record follows it.
        if (at > last)
            throw Refused{ZipRefusal::notZip};
        return at;
    }
    throw Refused{ZipRefusal::notZip};
}

// The folders an archive unpacks to, each known by its parent and its name, so that a path
// costs one look-up per component (hashing that component alone) however deep it lies.
class FolderCount {
public:
    // Counts the folders path (an entry's, without a trailing "/") makes: every parent, and
    // the path itself when the entry is a directory. Names are views into the archive.
    void add(QByteArrayView path, ZipEntryKind kind) {
        if (path.count('/') + 1 > zipMaxPathDepth)
            throw Refused{ZipRefusal::tooDeep};
        quint32 parent = 0; // the unpack folder itself
        qsizetype start = 0;
        for (;;) {
            const qsizetype slash = path.indexOf('/', start);
            if (slash < 0 && kind != ZipEntryKind::directory)
                return;
            const qsizetype end = slash < 0 ? path.size() : slash;
            parent = folder(parent, path.sliced(start, end - start));
            if (slash < 0)
                return;
            start = slash + 1;
        }
    }

private:
    struct Key {
        quint32 parent;
        QByteArrayView name;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed) {
        return qHashMulti(seed, key.parent, key.name);
    }

    quint32 folder(quint32 parent, QByteArrayView name) {
        const auto known = folders_.constFind(Key{parent, name});
        if (known != folders_.cend())
            return *known;
        if (folders_.size() >= zipMaxFolders)
            throw Refused{ZipRefusal::tooManyFolders};
        const auto id = static_cast<quint32>(folders_.size() + 1);
        folders_.insert(Key{parent, name}, id);
        return id;
    }

    QHash<Key, quint32> folders_;
};

struct CentralRecord {
    ZipEntry entry;
    quint16 flags = 0;
    quint64 localOffset = 0;
};

// The length of the data descriptor at at that repeats entry's values, in one of its four
// forms (with or without signature, 32- or 64-bit sizes); none when there is no such one.
std::optional<qsizetype> descriptorLength(QByteArrayView archive, quint64 at, quint64 end,
                                          const ZipEntry& entry) {
    const auto matches = [&](qsizetype length, bool signature, bool wide) {
        if (at > end || static_cast<quint64>(length) > end - at)
            return false;
        const QByteArrayView bytes = archive.sliced(static_cast<qsizetype>(at), length);
        qsizetype field = 0;
        if (signature) {
            if (le32(bytes, 0) != dataDescriptorSignature)
                return false;
            field = 4;
        }
        if (le32(bytes, field) != entry.crc)
            return false;
        const quint64 compressed = wide ? le64(bytes, field + 4) : le32(bytes, field + 4);
        const quint64 size = wide ? le64(bytes, field + 12) : le32(bytes, field + 8);
        return compressed == entry.compressedSize && size == entry.size;
    };
    if (matches(16, true, false))
        return 16;
    if (matches(24, true, true))
        return 24;
    if (matches(12, false, false))
        return 12;
    if (matches(20, false, true))
        return 20;
    return std::nullopt;
}

ZipListing readListing(QByteArrayView archive) {
    const qsizetype endRecord = findEndRecord(archive);
    if (static_cast<quint64>(endRecord) + endRecordSize + le16(archive, endRecord + 20) !=
        static_cast<quint64>(archive.size()))
        throw Refused{ZipRefusal::dataAfterCentralDirectory};
    // A Zip64 locator right before the end record makes readers take their figures from it.
    if (endRecord >= zip64LocatorSize &&
        le32(archive, endRecord - zip64LocatorSize) == zip64LocatorSignature)
        throw Refused{ZipRefusal::unsupported};

    const quint16 disk = le16(archive, endRecord + 4);
    const quint16 directoryDisk = le16(archive, endRecord + 6);
    const quint16 entriesOnDisk = le16(archive, endRecord + 8);
    const quint16 entryCount = le16(archive, endRecord + 10);
    const quint32 directorySize = le32(archive, endRecord + 12);
    const quint32 directoryOffset = le32(archive, endRecord + 16);
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entryCount || entryCount == 0xffff ||
        directorySize == 0xffffffff || directoryOffset == 0xffffffff)
        throw Refused{ZipRefusal::unsupported};
    // Readers locate the directory from the end record's figures and take any difference to
    // its stated offset as bytes in front of the archive.
    const quint64 directoryEnd = static_cast<quint64>(directoryOffset) + directorySize;
    if (directoryEnd < static_cast<quint64>(endRecord))
        throw Refused{ZipRefusal::dataBeforeEntry};
    if (directoryEnd > static_cast<quint64>(endRecord))
        throw Refused{ZipRefusal::malformed};

    QList<CentralRecord> records;
    // The count is the archive's word; what its directory can hold is the bytes'.
    records.reserve(std::min<qsizetype>(entryCount, directorySize / centralHeaderSize));
    QSet<QByteArray> paths;
    FolderCount folders;
    quint64 at = directoryOffset;
    for (quint16 index = 0; index < entryCount; ++index) {
        const QByteArrayView header = span(archive, at, centralHeaderSize, directoryEnd);
        if (le32(header, 0) != centralHeaderSignature)
            throw Refused{ZipRefusal::malformed};
        CentralRecord record;
        record.flags = le16(header, 8);
        record.entry.method = le16(header, 10);
        record.entry.crc = le32(header, 16);
        const quint32 compressedSize = le32(header, 20);
        const quint32 size = le32(header, 24);
        const quint16 nameLength = le16(header, 28);
        const quint16 extraLength = le16(header, 30);
        const quint16 commentLength = le16(header, 32);
        const quint16 startDisk = le16(header, 34);
        const quint32 externalAttributes = le32(header, 38);
        const quint32 localOffset = le32(header, 42);
        if (compressedSize == 0xffffffff || size == 0xffffffff || localOffset == 0xffffffff ||
            startDisk != 0)
            throw Refused{ZipRefusal::unsupported};
        if (record.flags &
            (flagEncrypted | flagStrongEncryption | flagPatchedData | flagMaskedHeader))
            throw Refused{ZipRefusal::unsupported};
        const QByteArrayView name = span(archive, at + centralHeaderSize, nameLength, directoryEnd);
        const QByteArrayView extra =
            span(archive, at + centralHeaderSize + nameLength, extraLength, directoryEnd);
        span(archive, at + centralHeaderSize + nameLength + extraLength, commentLength,
             directoryEnd);
        at += centralHeaderSize + nameLength + extraLength + commentLength;

        record.entry.name = name.toByteArray();
        record.entry.mode = externalAttributes >> 16;
        record.entry.kind = kindOf(record.entry.mode, name);
        record.entry.compressedSize = compressedSize;
        record.entry.size = size;
        record.localOffset = localOffset;
        checkName(name, record.entry.kind);
        checkExtraFields(extra, name);
        if (record.entry.mode & setIdAndSticky)
            throw Refused{ZipRefusal::setIdBits};
        const QByteArray path = entryPath(record.entry);
        if (paths.contains(path))
            throw Refused{ZipRefusal::duplicateName};
        paths.insert(path);
        folders.add(name.first(path.size()), record.entry.kind);
        records.append(std::move(record));
    }
    if (at != directoryEnd)
        throw Refused{ZipRefusal::malformed};

    // The entries, in directory order, fill the file from offset 0 to the directory.
    quint64 expected = 0;
    for (const CentralRecord& record : records) {
        if (record.localOffset != expected)
            throw Refused{record.localOffset > expected ? ZipRefusal::dataBeforeEntry
                                                        : ZipRefusal::malformed};
        const QByteArrayView header =
            span(archive, record.localOffset, localHeaderSize, directoryOffset);
        if (le32(header, 0) != localHeaderSignature)
            throw Refused{ZipRefusal::malformed};
        const quint16 flags = le16(header, 6);
        const quint16 method = le16(header, 8);
        const quint32 crc = le32(header, 14);
        const quint32 compressedSize = le32(header, 18);
        const quint32 size = le32(header, 22);
        const quint16 nameLength = le16(header, 26);
        const quint16 extraLength = le16(header, 28);
        const QByteArrayView name =
            span(archive, record.localOffset + localHeaderSize, nameLength, directoryOffset);
        const QByteArrayView extra =
            span(archive, record.localOffset + localHeaderSize + nameLength, extraLength,
                 directoryOffset);
        if (name != record.entry.name)
            throw Refused{ZipRefusal::nameMismatch};
        checkExtraFields(extra, name);
        if (method != record.entry.method ||
            (flags & flagsThatMatter) != (record.flags & flagsThatMatter))
            throw Refused{ZipRefusal::headerMismatch};
        const bool descriptor = flags & flagDataDescriptor;
        const auto agrees = [&](quint64 local, quint64 central) {
            return local == central || (descriptor && local == 0);
        };
        if (!agrees(crc, record.entry.crc) ||
            !agrees(compressedSize, record.entry.compressedSize) ||
            !agrees(size, record.entry.size))
            throw Refused{ZipRefusal::headerMismatch};

        const quint64 dataStart = record.localOffset + localHeaderSize + nameLength + extraLength;
        span(archive, dataStart, record.entry.compressedSize, directoryOffset);
        expected = dataStart + record.entry.compressedSize;
        if (descriptor) {
            const auto length = descriptorLength(archive, expected, directoryOffset, record.entry);
            if (!length)
                throw Refused{ZipRefusal::malformed};
            expected += static_cast<quint64>(*length);
        }
    }
    if (expected != directoryOffset)
        throw Refused{expected < directoryOffset ? ZipRefusal::dataBeforeEntry
                                                 : ZipRefusal::malformed};

    ZipListing listing;
    listing.entries.reserve(records.size());
    for (CentralRecord& record : records)
        listing.entries.append(std::move(record.entry));
    return listing;
}

} // namespace

ZipListing readZipListing(QByteArrayView archive) {
    try {
        return readListing(archive);
    } catch (const Refused& refused) {
        return ZipListing{{}, refused.why};
    }
}

QByteArray entryPath(const ZipEntry& entry) {
    return entry.name.endsWith('/') ? entry.name.chopped(1) : entry.name;
}

QString describeRefusal(ZipRefusal refusal) {
    switch (refusal) {
    case ZipRefusal::none:
        return QStringLiteral("accepted");
    case ZipRefusal::notZip:
        return QStringLiteral("not a zip archive");
    case ZipRefusal::malformed:
        return QStringLiteral("malformed zip structure");
    case ZipRefusal::unsupported:
        return QStringLiteral("unsupported zip feature");
    case ZipRefusal::dataBeforeEntry:
        return QStringLiteral("data before an entry");
    case ZipRefusal::dataAfterCentralDirectory:
        return QStringLiteral("data after the central directory");
    case ZipRefusal::nameMismatch:
        return QStringLiteral("local and central names differ");
    case ZipRefusal::unicodePathMismatch:
        return QStringLiteral("a Unicode Path field names another path");
    case ZipRefusal::headerMismatch:
        return QStringLiteral("local and central headers differ");
    case ZipRefusal::unsafeName:
        return QStringLiteral("unsafe entry name");
    case ZipRefusal::duplicateName:
        return QStringLiteral("an entry appears twice");
    case ZipRefusal::specialEntry:
        return QStringLiteral("a device, FIFO or socket entry");
    case ZipRefusal::setIdBits:
        return QStringLiteral("a set-user-ID, set-group-ID or sticky bit");
    case ZipRefusal::tooDeep:
        return QStringLiteral("a path more than %1 folders deep").arg(zipMaxPathDepth);
    case ZipRefusal::tooManyFolders:
        return QStringLiteral("more than %1 folders").arg(zipMaxFolders);
    }
    return {};
}

} // namespace tallowbay
