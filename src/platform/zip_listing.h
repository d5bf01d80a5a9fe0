#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace tallowbay {

// The entries of a release zip as its structure states them, read the way the archive check
// reads a zip: from the central directory found at the end, each entry's name from its header.
// The reader accepts only an archive that every zip reader must see alike: the first local
// header at offset 0, every entry's local header, data (and data descriptor) directly after
// the previous one, the central directory right after the last entry, and the end record
// with its comment ending the file; the same name, method, flags and sizes in the local and
// the central header; no Unicode Path field (0x7075) naming anything but the header's name.
// It also bounds the tree the archive unpacks to, far above a release bundle's (about 12
// folders deep, a few thousand folders), so that a small archive cannot unpack to a tree
// that costs much to walk or remove.

// The most components an entry's path may have, the top folder included.
constexpr int zipMaxPathDepth = 64;
// The most folders the archive may unpack to: those its entries name and those their paths
// imply, each counted once.
constexpr int zipMaxFolders = 20000;

enum class ZipEntryKind { file, directory, symlink };

struct ZipEntry {
    QByteArray name; // the stored name, byte for byte; a directory's may end in "/"
    ZipEntryKind kind = ZipEntryKind::file;
    quint32 mode = 0; // the Unix mode in the external attributes' high 16 bits (0: none)
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0; // the declared uncompressed size (a link's: its target's length)
};

enum class ZipRefusal {
    none,
    notZip,                    // no end record where a zip reader looks for one
    malformed,                 // a header, a field or a count that does not fit
    unsupported,               // several disks, Zip64, encryption, patched data
    dataBeforeEntry,           // bytes in front of the first entry, between entries or before
                               // the directory
    dataAfterCentralDirectory, // bytes after the end record and its comment
    nameMismatch,              // the local header names another path than the central one
    unicodePathMismatch,       // a Unicode Path field names another path than the header
    headerMismatch,            // local and central header disagree on method, flags or sizes
    unsafeName,                // empty, absolute, "..", "." or empty component, NUL byte
    duplicateName,             // two entries for one path
    specialEntry,              // a device, FIFO or socket
    setIdBits,                 // set-user-ID, set-group-ID or sticky bit
    tooDeep,                   // a path of more than zipMaxPathDepth components
    tooManyFolders,            // more than zipMaxFolders folders, named or implied
};

struct ZipListing {
    QList<ZipEntry> entries; // in the order of the central directory (and of the file)
    ZipRefusal refusal = ZipRefusal::none;
};

// Reads the structure of the zip whose bytes are archive. Never allocates more than the
// entries it finds (bounded by the bytes); on any refusal the listing holds no entries.
ZipListing readZipListing(QByteArrayView archive);

// The entry's name without a trailing "/": the path it unpacks to below the folder.
QByteArray entryPath(const ZipEntry& entry);

// A short English text for a refusal, for messages.
QString describeRefusal(ZipRefusal refusal);

} // namespace tallowbay
