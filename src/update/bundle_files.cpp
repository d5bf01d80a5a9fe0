/*
 * Removes, moves and copies files and directory trees with direct system calls, on paths in the
 * byte form that QFile::encodeName gives. The functions at the end convert the path and hand it to
 * the recursive helpers above them, which turn a failed call's errno into an exception. A move is
 * a rename where that is possible; between file systems it becomes copyTree followed by
 * removePath, in that order, so that the source goes only once the copy is complete.
 */
#include "update/bundle_files.h"

#include "core/update_error.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {
namespace {

// Takes the error as a value: the caller reads errno before the string building here can overwrite
// it.
[[noreturn]] void throwErrno(const char* what, const QByteArray& path, int error) {
    throw PlatformError(std::string(what) + " " + path.toStdString() + ": " + std::strerror(error));
}

// Closes a descriptor when it leaves scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Collects the names and closes the directory before returning, so a recursive caller holds no
// open directory per level and may delete entries without disturbing a running readdir.
QByteArrayList entriesOf(const QByteArray& directory) {
    DIR* dir = ::opendir(directory.constData());
    if (!dir)
        throwErrno("cannot read directory", directory, errno);
    QByteArrayList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because the work on a name may have set it.
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throwErrno("cannot read directory", directory, error);
    return names;
}

// Uses lstat, so a link to a directory is unlinked as a link and its target's contents are never
// entered. A failure stops the removal midway, with the entries already deleted gone.
void removePath(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        throwErrno("cannot remove", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.constData()) != 0)
            throwErrno("cannot remove", path, errno);
        return;
    }
    for (const QByteArray& name : entriesOf(path))
        removePath(path + '/' + name);
    // rmdir takes only an empty directory, hence the children first.
    if (::rmdir(path.constData()) != 0)
        throwErrno("cannot remove", path, errno);
}

void copyRegular(const QByteArray& from, const QByteArray& to) {
    // Non-blocking, so that a FIFO in the tree fails the regular-file check below instead of
    // blocking the open; on a regular file the flag changes nothing.
    Descriptor source{::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (source.fd < 0)
        throwErrno("cannot open", from, errno);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0)
        throwErrno("cannot read", from, errno);
    if (!S_ISREG(st.st_mode))
        throwErrno("cannot copy", from, EINVAL);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    const mode_t mode = st.st_mode & 07777;
    // O_EXCL: never writes through whatever may lie at the destination.
    Descriptor target{::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (target.fd < 0)
        throwErrno("cannot create", to, errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno("cannot read", from, errno);
        if (n == 0)
            break;
        ssize_t written = 0;
        // write may take fewer bytes than offered: if 65536 were read and 40000 written, the next
        // round offers the remaining 25536.
        while (written < n) {
            const ssize_t w =
                ::write(target.fd, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throwErrno("cannot write", to, errno);
            written += w;
        }
    }
    // The umask must not narrow the copy: an executable stays executable.
    if (::fchmod(target.fd, mode) != 0)
        throwErrno("cannot set permissions of", to, errno);
    // Closed by hand because the destructor ignores close's result, and some file systems report a
    // failed write only there. The member is set to -1 first, so the descriptor is not closed
    // twice.
    const int fd = target.fd;
    target.fd = -1;
    if (::close(fd) != 0)
        throwErrno("cannot write", to, errno);
}

void copyTree(const QByteArray& from, const QByteArray& to) {
    struct stat st {};
    if (::lstat(from.constData(), &st) != 0)
        throwErrno("cannot copy", from, errno);
    if (S_ISDIR(st.st_mode)) {
        // Created with owner access whatever the source's mode, since a directory of mode 0555
        // could not be filled by an ordinary user; the real mode follows once the children are in.
        if (::mkdir(to.constData(), 0700) != 0)
            throwErrno("cannot create directory", to, errno);
        for (const QByteArray& name : entriesOf(from))
            copyTree(from + '/' + name, to + '/' + name);
        if (::chmod(to.constData(), st.st_mode & 07777) != 0)
            throwErrno("cannot set permissions of", to, errno);
    } else if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported: a 10-byte link gets 11. If readlink fills all 11, the
        // link has grown meanwhile and its text may be cut off, so the copy fails. Otherwise the
        // spare byte takes the terminator.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(from.constData(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            throwErrno("cannot read link", from, n < 0 ? errno : ENAMETOOLONG);
        target[static_cast<size_t>(n)] = '\0';
        if (::symlink(target.data(), to.constData()) != 0)
            throwErrno("cannot create link", to, errno);
    } else if (S_ISREG(st.st_mode)) {
        copyRegular(from, to);
    } else {
        throwErrno("cannot copy", from, ENOTSUP);
    }
}

} // namespace

void removeItem(const QString& path) {
    removePath(QFile::encodeName(path));
}

void removeItemQuietly(const QString& path) noexcept {
    try {
        removeItem(path);
    } catch (...) {
        // A clean-up step: what caused it is what the caller reports.
    }
}

void moveItem(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(),
                    RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without no-replace renames: check, then rename.
        struct stat st {};
        if (::lstat(destination.constData(), &st) == 0)
            throwErrno("cannot move to", destination, EEXIST);
        if (::rename(source.constData(), destination.constData()) == 0)
            return;
        // The plain rename's error replaces the first one, so an EXDEV from it also leads to the
        // copy below.
        error = errno;
    }
    if (error != EXDEV)
        throwErrno("cannot move", source, error);

    // Another file system: copy the whole tree, and only then let go of the source.
    struct stat st {};
    // An existing destination is refused before the try block, whose clean-up removes whatever
    // lies at that path.
    if (::lstat(destination.constData(), &st) == 0)
        throwErrno("cannot move to", destination, EEXIST);
    try {
        copyTree(source, destination);
    } catch (...) {
        try {
            removePath(destination);
        } catch (...) {
        }
        // The copy's own error goes on to the caller; one from removing the partial copy is
        // dropped.
        throw;
    }
    try {
        removePath(source);
    } catch (...) {
        // The move is complete at its destination; a leftover source is only clutter.
    }
}

void copyFile(const QString& from, const QString& to) {
    copyRegular(QFile::encodeName(from), QFile::encodeName(to));
}

// False for any failed check, a missing path included. access judges by the real user and group
// IDs, not the effective ones.
bool isWritableDirectory(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace tallowbay
