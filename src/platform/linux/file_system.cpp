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

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why an entry that unlink refused with unlinkError could not be opened as a folder either
// (openError): no folder at all (a link, or a file unlink may not remove) keeps unlink's
// reason; a folder that cannot be opened has its own.
int removalError(int unlinkError, int openError) {
    return openError == ENOTDIR || openError == ELOOP ? unlinkError : openError;
}

// One folder on the way down: who it is, its name in the folder above, and what in it is
// still to be removed. The names are read before anything goes, since removing entries
// while a directory is being read may skip some.
struct Level {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    std::vector<std::string> pending;
};

// The level of the folder open at folder, listed through a second descriptor.
Level levelOf(int folder, std::string name, int& firstError) {
    const auto keep = [&](int error) {
        if (firstError == 0)
            firstError = error;
    };
    Level level;
    level.name = std::move(name);
    struct stat st {};
    if (::fstat(folder, &st) != 0) {
        keep(errno);
        return level;
    }
    level.device = st.st_dev;
    level.inode = st.st_ino;
    UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        keep(errno);
        return level;
    }
    Names names = namesIn(std::move(listing));
    if (names.error != 0)
        keep(names.error);
    level.pending = std::move(names.names);
    return level;
}

// Removes path: a file or link is unlinked; a directory is emptied, then removed. The walk
// holds the descriptor of the folder it works in and no other: it goes down by name, never
// through a link, and back up through "..", checked against the folder it came from, so the
// depth of a tree costs memory for its names but no descriptors and no stack. It goes on past
// what cannot be removed and gives the first error (0 when all went).
int removeTree(const QString& path) {
    const QByteArray top = QFile::encodeName(path);
    if (::unlinkat(AT_FDCWD, top.constData(), 0) == 0 || errno == ENOENT)
        return 0;
    const int unlinkError = errno;
    if (unlinkError != EISDIR && unlinkError != EPERM)
        return unlinkError;
    UniqueFd folder(::open(top.constData(), folderFlags));
    if (!folder)
        return removalError(unlinkError, errno);

    int firstError = 0;
    const auto keep = [&](int error) {
        if (firstError == 0)
            firstError = error;
    };
    std::vector<Level> levels;
    levels.push_back(levelOf(folder.get(), {}, firstError));
    while (true) {
        Level& here = levels.back();
        if (!here.pending.empty()) {
            const std::string name = std::move(here.pending.back());
            here.pending.pop_back();
            if (::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            const int error = errno;
            if (error != EISDIR && error != EPERM) {
                keep(error);
                continue;
            }
            UniqueFd below(::openat(folder.get(), name.c_str(), folderFlags));
            if (!below) {
                keep(removalError(error, errno));
                continue;
            }
            folder = std::move(below);
            levels.push_back(levelOf(folder.get(), name, firstError));
            continue;
        }
        if (levels.size() == 1)
            break;
        // This folder is empty, as far as it goes: climb back and remove it from there.
        const std::string name = std::move(here.name);
        levels.pop_back();
        UniqueFd above(::openat(folder.get(), "..", folderFlags));
        struct stat st {};
        if (!above || ::fstat(above.get(), &st) != 0 || st.st_dev != levels.back().device ||
            st.st_ino != levels.back().inode) {
            // The tree was moved while it was walked: the way back is lost, and what is left
            // of the tree stays where it now is.
            keep(above ? ESTALE : errno);
            return firstError;
        }
        folder = std::move(above);
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            keep(errno);
    }
    folder.reset();
    if (::unlinkat(AT_FDCWD, top.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        keep(errno);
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
