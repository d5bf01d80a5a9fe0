// The release zip's structure reader on arbitrary bytes. An accepted listing only ever holds
// what the unpacker may write: safe relative names, each path once and within the depth
// bound, no more folders than the bound, no set-id or sticky bit, and data that fits in the
// input.
#include "fuzz_support.h"
#include "platform/zip_listing.h"

#include <QSet>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const ZipListing listing = readZipListing(bytes);
    if (listing.refusal != ZipRefusal::none) {
        FUZZ_CHECK(listing.entries.isEmpty());
        return 0;
    }
    QSet<QByteArray> paths;
    QSet<QByteArray> folders;
    quint64 stored = 0;
    for (const ZipEntry& entry : listing.entries) {
        const QByteArray path = entryPath(entry);
        FUZZ_CHECK(!path.isEmpty() && !path.contains('\0') && !path.startsWith('/'));
        const QList<QByteArray> components = path.split('/');
        FUZZ_CHECK(components.size() <= zipMaxPathDepth);
        for (const QByteArray& component : components)
            FUZZ_CHECK(!component.isEmpty() && component != "." && component != "..");
        for (qsizetype slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1))
            folders.insert(path.left(slash));
        if (entry.kind == ZipEntryKind::directory)
            folders.insert(path);
        FUZZ_CHECK(!entry.name.endsWith('/') || entry.kind == ZipEntryKind::directory);
        FUZZ_CHECK((entry.mode & 07000) == 0);
        FUZZ_CHECK(!paths.contains(path));
        paths.insert(path);
        stored += entry.compressedSize;
    }
    FUZZ_CHECK(folders.size() <= zipMaxFolders);
    FUZZ_CHECK(stored <= size);
    return 0;
}
