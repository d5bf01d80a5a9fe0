// Unpacks a release zip with libarchive's zip reader alone (the seekable one, which reads the
// central directory), after the structure reader has accepted the archive; every entry
// libarchive yields must be the entry the structure reader listed at that place. Files are
// written relative to directory descriptors without following any link.
#include "platform/zip_unpacker.h"

#include "platform/platform_error.h"
#include "platform/unique_fd.h"
#include "platform/zip_listing.h"

#include <QFile>
#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr size_t readBlock = 64 * 1024;
constexpr mode_t implicitFolderMode = 0755;

[[noreturn]] void refuse() {
    throw RefusedContent("the release archive does not unpack as it was listed");
}

// The archive's bytes, mapped read-only for the structure reader.
class Mapping {
public:
    Mapping(int fd, size_t size) : size_(size) {
        if (size_ == 0)
            return;
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            refuse();
        }
    }
    ~Mapping() {
        if (data_)
            ::munmap(data_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    QByteArrayView bytes() const {
        return {static_cast<const char*>(data_), static_cast<qsizetype>(size_)};
    }

private:
    void* data_ = nullptr;
    size_t size_;
};

// The calling thread's character type is UTF-8 while it lives, so that libarchive hands
// names flagged as UTF-8 back byte for byte whatever the process's locale is.
class Utf8Names {
public:
    Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {
        if (utf8_)
            previous_ = ::uselocale(utf8_);
    }
    ~Utf8Names() {
        if (utf8_) {
            ::uselocale(previous_);
            ::freelocale(utf8_);
        }
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = nullptr;
};

struct ArchiveReader {
    ArchiveReader() : handle(archive_read_new()) {
        if (!handle)
            refuse();
    }
    ~ArchiveReader() { archive_read_free(handle); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    struct archive* handle;
};

// The process's file mode creation mask, read without changing it (umask() would, for every
// thread, for a moment).
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        while (!status.atEnd()) {
            const QByteArray line = status.readLine();
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return static_cast<mode_t>(mask & 0777);
            }
        }
    }
    return 022;
}

// Opens the folders below the unpack folder, creating missing ones, never through a link.
// The descriptor of the last parent folder is kept: entries come folder by folder.
class FolderTree {
public:
    explicit FolderTree(UniqueFd root) : root_(std::move(root)) {}

    // The descriptor of the folder that holds path (relative, "/"-separated), made if missing.
    int parentOf(const QByteArray& path) {
        const qsizetype slash = path.lastIndexOf('/');
        if (slash < 0)
            return root_.get();
        const QByteArray parent = path.left(slash);
        if (cached_.get() >= 0 && parent == cachedPath_)
            return cached_.get();
        cached_.reset();
        UniqueFd folder(::dup(root_.get()));
        if (folder.get() < 0)
            refuse();
        for (const QByteArray& component : parent.split('/')) {
            int next = ::openat(folder.get(), component.constData(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(folder.get(), component.constData(), implicitFolderMode) != 0 &&
                    errno != EEXIST)
                    refuse();
                next = ::openat(folder.get(), component.constData(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0)
                refuse();
            folder = UniqueFd(next);
        }
        cached_ = std::move(folder);
        cachedPath_ = parent;
        return cached_.get();
    }

    // Opens the folder at path itself, never through a link.
    UniqueFd open(const QByteArray& path) {
        const int parent = parentOf(path);
        UniqueFd folder(::openat(parent, leafOf(path).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            refuse();
        return folder;
    }

    static QByteArray leafOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

private:
    UniqueFd root_;
    UniqueFd cached_;
    QByteArray cachedPath_;
};

// Whether libarchive's name for an entry is the listed one. It hands names flagged as UTF-8
// back in Unicode normalization form C; the file is still written under the listed bytes.
bool sameName(const char* read, const QByteArray& listed) {
    if (!read)
        return false;
    const QByteArrayView name(read);
    if (name == listed)
        return true;
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(listed);
    return !decode.hasError() && text.normalized(QString::NormalizationForm_C).toUtf8() == name;
}

// A link's target stays inside the unpack folder when read from the link's own folder
// (depth: how many folders below the unpack folder the link lies).
bool targetStaysInside(const QByteArray& target, qsizetype depth) {
    if (target.isEmpty() || target.startsWith('/'))
        return false;
    for (const QByteArray& component : target.split('/')) {
        if (component.isEmpty() || component == ".")
            continue;
        if (component == "..") {
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

timespec modificationTime(struct archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry))
        return {0, UTIME_OMIT};
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

// Copies the entry's data into a new file, never more than the declared size.
void writeFile(struct archive* reader, struct archive_entry* entry, const ZipEntry& listed,
               FolderTree& tree) {
    const QByteArray path = entryPath(listed);
    UniqueFd file(::openat(tree.parentOf(path), FolderTree::leafOf(path).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(archive_entry_perm(entry) & 0777)));
    if (file.get() < 0)
        refuse();
    QByteArray buffer(static_cast<qsizetype>(readBlock), Qt::Uninitialized);
    quint64 written = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer.data(), readBlock);
        if (got < 0)
            refuse();
        if (got == 0)
            break;
        if (static_cast<quint64>(got) > listed.size - written)
            refuse();
        if (!writeAll(file.get(), buffer.constData(), static_cast<size_t>(got)))
            refuse();
        written += static_cast<quint64>(got);
    }
    if (written != listed.size)
        refuse();
    const timespec times[2] = {{0, UTIME_OMIT}, modificationTime(entry)};
    ::futimens(file.get(), times);
    if (file.close() != 0)
        refuse();
}

// The archive's file, opened without following a link, and its accepted listing.
struct ListedArchive {
    UniqueFd file;
    ZipListing listing;
};

ListedArchive listArchive(const QString& archivePath) {
    ListedArchive listed{UniqueFd(::open(QFile::encodeName(archivePath).constData(),
                                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW)),
                         {}};
    struct stat st {};
    if (listed.file.get() < 0 || ::fstat(listed.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        refuse();
    {
        const Mapping mapping(listed.file.get(), static_cast<size_t>(st.st_size));
        listed.listing = readZipListing(mapping.bytes());
    }
    if (listed.listing.refusal != ZipRefusal::none)
        throw RefusedContent("the release archive is refused: " +
                             describeRefusal(listed.listing.refusal).toStdString());
    return listed;
}

} // namespace

qint64 declaredUnpackedBytes(const QString& archivePath) {
    const ListedArchive listed = listArchive(archivePath);
    quint64 total = 0;
    for (const ZipEntry& entry : listed.listing.entries)
        total += entry.size; // each below 2^32 (no Zip64), fewer than 2^16 entries
    return static_cast<qint64>(total);
}

void unpackReleaseArchive(const QString& archivePath, const QString& folder) {
    ListedArchive opened = listArchive(archivePath);
    UniqueFd& archiveFile = opened.file;
    const ZipListing& listing = opened.listing;

    UniqueFd root(::open(QFile::encodeName(folder).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        refuse();
    FolderTree tree(std::move(root));
    const mode_t mask = currentUmask();

    const Utf8Names names;
    ArchiveReader reader;
    if (archive_read_support_format_zip_seekable(reader.handle) != ARCHIVE_OK ||
        ::lseek(archiveFile.get(), 0, SEEK_SET) != 0 ||
        archive_read_open_fd(reader.handle, archiveFile.get(), readBlock) != ARCHIVE_OK)
        refuse();

    struct Folder {
        QByteArray path;
        mode_t mode;
        timespec modified;
    };
    QList<Folder> folders;
    for (const ZipEntry& listed : std::as_const(listing.entries)) {
        struct archive_entry* entry = nullptr;
        if (archive_read_next_header(reader.handle, &entry) != ARCHIVE_OK)
            refuse();
        if (!sameName(archive_entry_pathname(entry), listed.name) ||
            archive_entry_hardlink(entry) || (archive_entry_mode(entry) & 07000))
            refuse();
        const QByteArray path = entryPath(listed);
        switch (listed.kind) {
        case ZipEntryKind::directory: {
            if (archive_entry_filetype(entry) != AE_IFDIR)
                refuse();
            const int parent = tree.parentOf(path);
            if (::mkdirat(parent, FolderTree::leafOf(path).constData(), 0700) != 0) {
                // Made already as the parent of an earlier entry.
                struct stat existing {};
                if (errno != EEXIST ||
                    ::fstatat(parent, FolderTree::leafOf(path).constData(), &existing,
                              AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(existing.st_mode))
                    refuse();
            }
            folders.append({path, static_cast<mode_t>(archive_entry_perm(entry) & 0777 & ~mask),
                            modificationTime(entry)});
            break;
        }
        case ZipEntryKind::symlink: {
            const char* target = archive_entry_symlink(entry);
            if (archive_entry_filetype(entry) != AE_IFLNK || !target ||
                static_cast<quint64>(std::strlen(target)) != listed.size ||
                !targetStaysInside(QByteArray(target), path.count('/')))
                refuse();
            const int parent = tree.parentOf(path);
            const QByteArray leaf = FolderTree::leafOf(path);
            if (::symlinkat(target, parent, leaf.constData()) != 0)
                refuse();
            const timespec times[2] = {{0, UTIME_OMIT}, modificationTime(entry)};
            ::utimensat(parent, leaf.constData(), times, AT_SYMLINK_NOFOLLOW);
            break;
        }
        case ZipEntryKind::file:
            if (archive_entry_filetype(entry) != AE_IFREG)
                refuse();
            writeFile(reader.handle, entry, listed, tree);
            break;
        }
    }
    struct archive_entry* extra = nullptr;
    if (archive_read_next_header(reader.handle, &extra) != ARCHIVE_EOF)
        refuse();

    // Folder modes and times last: deepest first, so that a folder without write or search
    // permission for its owner is closed only once everything below it is done.
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return a.path.count('/') > b.path.count('/');
    });
    for (const Folder& made : std::as_const(folders)) {
        const UniqueFd fd = tree.open(made.path);
        const timespec times[2] = {{0, UTIME_OMIT}, made.modified};
        if (::fchmod(fd.get(), made.mode) != 0)
            refuse();
        ::futimens(fd.get(), times);
    }
}

} // namespace tallowbay
