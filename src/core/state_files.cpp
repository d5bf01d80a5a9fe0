#include "core/state_files.h"

#include "core/update_error.h"
#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {
namespace {

bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

// Writes bytes to a fresh 0600 temporary file beside path, then renames it over path.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray pattern = QFile::encodeName(QFileInfo(path).absolutePath()) + "/." +
                         QFile::encodeName(QFileInfo(path).fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // mkstemp creates it 0600
    if (fd < 0)
        throwSystemError(QStringLiteral("cannot create a temporary file for"), path, errno);

    auto fail = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.constData());
        throwSystemError(QString::fromLatin1(what), path, error);
    };
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write");
        data += n;
        left -= n;
    }
    if (::fsync(fd) != 0)
        fail("cannot flush");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        throwSystemError(QStringLiteral("cannot close"), path, error);
    }
    if (::rename(pattern.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        throwSystemError(QStringLiteral("cannot replace"), path, error);
    }
}

// Deeper directories are left in place: the markers are files, a directory in their place
// is a stray, and the bound keeps the recursion's stack and open descriptors small.
constexpr int removalDepthLimit = 256;

// Removes name in the directory parent (a descriptor, or AT_FDCWD): a directory with
// everything in it, anything else itself. Symbolic links are removed, never followed, and
// every step goes through the descriptor of the directory it works in, so a directory
// swapped for a link during the walk cannot lead it elsewhere. Errors are ignored.
void removeAt(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return;
    if (depth >= removalDepthLimit)
        return;
    const int fd =
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // not a directory, or not one we may enter
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // The names are collected first: removing entries while reading the directory may make
    // the reading skip some.
    std::vector<std::string> names;
    try {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entryName(entry->d_name);
            if (entryName != "." && entryName != "..")
                names.emplace_back(entryName);
        }
        for (const std::string& entryName : names)
            removeAt(::dirfd(dir), entryName.c_str(), depth + 1);
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

QJsonObject readJSON(const QString& path) {
    // Only a regular file, and only a small one: a FIFO would block the main thread, a link
    // to a device or a huge file would be read into memory whole.
    const std::optional<QByteArray> read = readRegularFile(path, stateFileReadCap);
    if (!read)
        return {};
    const QByteArray& bytes = *read;
    if (!isValidUtf8(bytes))
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

QByteArray serialiseJSON(const QJsonObject& object) {
    // QJsonObject keeps its keys sorted, at every depth.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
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

void atomicJSON(const QJsonObject& object, const QString& path) {
    makeDirectories(QFileInfo(path).absolutePath());
    writeAtomically(path, serialiseJSON(object));
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0)
        throwSystemError(QStringLiteral("cannot set permissions of"), path, errno);
}

bool configurationExists(const QString& path) {
    return QFileInfo(path).isFile();
}

void writeEmptyMarker(const QString& path) noexcept {
    try {
        writeAtomically(path, QByteArray());
    } catch (...) {
    }
}

void removeQuietly(const QString& path) noexcept {
    try {
        removeAt(AT_FDCWD, QFile::encodeName(path).constData(), 0);
    } catch (...) {
        // Only allocations can throw; what could not be removed stays.
    }
}

} // namespace tallowbay
