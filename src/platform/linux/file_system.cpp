#include "platform/file_system.h"

#include "platform/platform_error.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {
namespace {

[[noreturn]] void throwErrno(const char* what, const QByteArray& path, int error) {
    throw PlatformError(std::string(what) + " " + path.toStdString() + ": " + std::strerror(error));
}

// Deeper trees are not ours (a bundle, a session folder); a bound keeps the walk's stack small.
constexpr int removalDepthLimit = 256;

// A directory stream, closed when it leaves scope.
using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// What a directory listing found: the names read, and the errno that ended it early (0 when
// it read to the end).
struct Names {
    std::vector<std::string> names;
    int error = 0;
};

// The names in an open directory, "." and ".." left out. Takes the descriptor over.
Names namesIn(UniqueFd folder) {
    Names listing;
    const DirStream dir(::fdopendir(folder.get()), &::closedir);
    if (!dir) {
        listing.error = errno;
        return listing;
    }
    (void)folder.release(); // owned by dir from here
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name(entry->d_name);
        if (name != "." && name != "..")
            listing.names.push_back(name);
        errno = 0;
    }
    listing.error = errno;
    return listing;
}

// Removes name in the directory parent: a file or link is unlinked; a directory is emptied
// through its own descriptor, then removed. It goes on past what cannot be removed and keeps
// the first error in firstError (0 when all went).
void removeAt(int parent, const std::string& name, int depth, int& firstError) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    const int unlinkError = errno;
    if (unlinkError != EISDIR && unlinkError != EPERM) {
        if (firstError == 0)
            firstError = unlinkError;
        return;
    }
    if (depth >= removalDepthLimit) {
        if (firstError == 0)
            firstError = ELOOP;
        return;
    }
    UniqueFd folder(::openat(parent, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder) {
        if (firstError == 0)
            firstError = unlinkError;
        return;
    }
    const int fd = folder.get();
    // A second descriptor for the walk: the listing consumes the first. The names are
    // collected first, since removing entries while reading the directory may skip some.
    UniqueFd walk(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!walk) {
        if (firstError == 0)
            firstError = errno;
        return;
    }
    const Names listing = namesIn(std::move(folder));
    if (listing.error != 0 && firstError == 0)
        firstError = listing.error;
    for (const std::string& entry : listing.names)
        removeAt(walk.get(), entry, depth + 1, firstError);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && firstError == 0)
        firstError = errno;
}

int removeTree(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    int firstError = 0;
    removeAt(AT_FDCWD, name.toStdString(), 0, firstError);
    return firstError;
}

QByteArrayList entriesOf(const QByteArray& directory) {
    const DirStream dir(::opendir(directory.constData()), &::closedir);
    if (!dir)
        throwErrno("cannot read directory", directory, errno);
    QByteArrayList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
        errno = 0;
    }
    if (const int error = errno; error != 0)
        throwErrno("cannot read directory", directory, error);
    return names;
}

void copyRegular(const QByteArray& from, const QByteArray& to) {
    // Non-blocking, so that a FIFO in the tree fails the regular-file check below instead of
    // blocking the open; on a regular file the flag changes nothing.
    UniqueFd source(::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!source)
        throwErrno("cannot open", from, errno);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0)
        throwErrno("cannot read", from, errno);
    if (!S_ISREG(st.st_mode))
        throwErrno("cannot copy", from, EINVAL);
    const mode_t mode = st.st_mode & 07777;
    // O_EXCL: never writes through whatever may lie at the destination.
    UniqueFd target(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target)
        throwErrno("cannot create", to, errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno("cannot read", from, errno);
        if (n == 0)
            break;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w =
                ::write(target.get(), buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throwErrno("cannot write", to, errno);
            written += w;
        }
    }
    // The umask must not narrow the copy: an executable stays executable.
    if (::fchmod(target.get(), mode) != 0)
        throwErrno("cannot set permissions of", to, errno);
    if (const int error = target.close(); error != 0)
        throwErrno("cannot write", to, error);
}

void copyTree(const QByteArray& from, const QByteArray& to) {
    struct stat st {};
    if (::lstat(from.constData(), &st) != 0)
        throwErrno("cannot copy", from, errno);
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.constData(), 0700) != 0)
            throwErrno("cannot create directory", to, errno);
        for (const QByteArray& name : entriesOf(from))
            copyTree(from + '/' + name, to + '/' + name);
        if (::chmod(to.constData(), st.st_mode & 07777) != 0)
            throwErrno("cannot set permissions of", to, errno);
    } else if (S_ISLNK(st.st_mode)) {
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

QString joinPath(const QString& base, const QString& component) {
    if (base.endsWith(QLatin1Char('/')))
        return base + component;
    return base + QLatin1Char('/') + component;
}

QString homeDirectory() {
    QString home = QDir::homePath();
    while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    return home;
}

void makeHomeAbsolute() {
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty() || home.startsWith('/'))
        return;
    qputenv("HOME", QFile::encodeName(QDir::cleanPath(
                        QDir::current().absoluteFilePath(QFile::decodeName(home)))));
}

void makeDirectories(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString at = clean;
    while (!at.isEmpty() && !QFileInfo(at).exists()) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& dir : missing) {
        const QByteArray name = QFile::encodeName(dir);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            throwSystemError(QStringLiteral("cannot create directory"), dir, errno);
        // mkdir honours the umask; the directory must end up exactly 0700.
        if (::chmod(name.constData(), 0700) != 0)
            throwSystemError(QStringLiteral("cannot set permissions of"), dir, errno);
    }
    if (!QFileInfo(clean).isDir())
        throw PlatformError(("not a directory: " + clean).toStdString());
}

void removeItem(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        throwErrno("cannot remove", name, errno);
    if (const int error = removeTree(path); error != 0)
        throwErrno("cannot remove", name, error);
}

void removeQuietly(const QString& path) noexcept {
    try {
        (void)removeTree(path);
    } catch (const std::bad_alloc&) {
        // Only allocations can throw; what could not be removed stays.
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
        error = errno;
    }
    if (error != EXDEV)
        throwErrno("cannot move", source, error);

    // Another file system: copy the whole tree, and only then let go of the source.
    struct stat st {};
    if (::lstat(destination.constData(), &st) == 0)
        throwErrno("cannot move to", destination, EEXIST);
    try {
        copyTree(source, destination);
    } catch (...) {
        removeQuietly(to); // the failed copy is what the caller hears about
        throw;
    }
    // The move is complete at its destination; a leftover source is only clutter.
    removeQuietly(from);
}

void copyFile(const QString& from, const QString& to) {
    copyRegular(QFile::encodeName(from), QFile::encodeName(to));
}

bool isWritableDirectory(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace tallowbay
