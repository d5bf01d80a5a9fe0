#include "core/state_files.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "platform/file_system.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {
namespace {

constexpr std::array<std::string_view, 2> workingFileKinds{"tmp", "previous"};

// The id of the process that made the working file name of fileName, or 0 when name is not
// one ("." + fileName + "." + kind + "-" + decimal id + "-" + suffix).
pid_t workingFileOwner(std::string_view name, std::string_view fileName) {
    if (name.size() < fileName.size() + 2 || name[0] != '.' ||
        name.substr(1, fileName.size()) != fileName || name[fileName.size() + 1] != '.')
        return 0;
    std::string_view rest = name.substr(fileName.size() + 2);
    bool known = false;
    for (const std::string_view kind : workingFileKinds)
        if (rest.size() > kind.size() && rest.substr(0, kind.size()) == kind &&
            rest[kind.size()] == '-') {
            rest.remove_prefix(kind.size() + 1);
            known = true;
            break;
        }
    if (!known)
        return 0;
    long long pid = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
        pid = pid * 10 + (rest[digits++] - '0');
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || pid <= 0 ||
        pid > std::numeric_limits<pid_t>::max())
        return 0;
    return static_cast<pid_t>(pid);
}

// Writes bytes to a fresh 0600 temporary file beside path, then renames it over path.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    removeLeftoversOf(path);
    const QByteArray target = QFile::encodeName(path);
    QByteArray pattern = QFile::encodeName(workingFilePrefix(path, "tmp")) + "XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC)); // mkstemp creates it 0600
    if (!fd)
        throwSystemError(QStringLiteral("cannot create a temporary file for"), path, errno);

    auto fail = [&](const char* what) {
        const int error = errno;
        fd.reset();
        ::unlink(pattern.constData());
        throwSystemError(QString::fromLatin1(what), path, error);
    };
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write");
        data += n;
        left -= n;
    }
    if (::fsync(fd.get()) != 0)
        fail("cannot flush");
    // A write-back error may show only when the file is closed.
    if (const int error = fd.close(); error != 0) {
        ::unlink(pattern.constData());
        throwSystemError(QStringLiteral("cannot close"), path, error);
    }
    if (::rename(pattern.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        throwSystemError(QStringLiteral("cannot replace"), path, error);
    }
}

} // namespace

QJsonObject parseStateObject(QByteArrayView bytes) {
    if (!bytes.isValidUtf8())
        return {};
    QJsonParseError error;
    // The bytes are not copied: the parser copies what it keeps.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

std::optional<QByteArrayView> readStateBytes(const QString& path, const char* encodedPath,
                                             std::span<char> buffer, QByteArray& larger) {
    // Most state files are a few dozen bytes, and the supervisor reads the status files on
    // every tick: those take one read. What does not fit is read by the general reader,
    // which takes only a regular file, and only a small one: a FIFO would block the main
    // thread, a link to a device or a huge file would be read into memory whole.
    const SmallRead small = readSmallFile(encodedPath, buffer);
    switch (small.outcome) {
    case SmallRead::Outcome::failed:
        return std::nullopt;
    case SmallRead::Outcome::whole:
        return QByteArrayView(buffer.data(), static_cast<qsizetype>(small.size));
    case SmallRead::Outcome::tooLarge:
        break;
    }
    std::optional<QByteArray> read = readRegularFile(path, stateFileReadCap);
    if (!read)
        return std::nullopt;
    larger = std::move(*read);
    return QByteArrayView(larger);
}

QJsonObject readJSON(const QString& path) {
    std::array<char, stateFileSingleReadBytes> buffer;
    QByteArray larger;
    const std::optional<QByteArrayView> bytes =
        readStateBytes(path, QFile::encodeName(path).constData(), buffer, larger);
    return bytes ? parseStateObject(*bytes) : QJsonObject();
}

QByteArray serialiseJSON(const QJsonObject& object) {
    // QJsonObject keeps its keys sorted, at every depth.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void atomicJSON(const QJsonObject& object, const QString& path) {
    makeDirectories(QFileInfo(path).absolutePath());
    writeAtomically(path, serialiseJSON(object));
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0)
        throwSystemError(QStringLiteral("cannot set permissions of"), path, errno);
}

bool configurationExists(const QString& path) {
    return configurationExists(QFile::encodeName(path));
}

bool configurationExists(const QByteArray& encodedPath) {
    struct stat status {};
    return ::stat(encodedPath.constData(), &status) == 0 && S_ISREG(status.st_mode);
}

QString workingFilePrefix(const QString& path, const char* kind) {
    const QFileInfo info(path);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".") +
           QLatin1String(kind) + QStringLiteral("-") + QString::number(::getpid()) +
           QStringLiteral("-");
}

void removeLeftoversOf(const QString& path) noexcept {
    try {
        const QFileInfo info(path);
        const std::string fileName = QFile::encodeName(info.fileName()).toStdString();
        const QByteArray folder = QFile::encodeName(info.absolutePath());
        UniqueFd fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), &::closedir);
        if (!dir)
            return;
        (void)fd.release(); // the directory stream owns it now
        std::vector<std::string> stale;
        while (const dirent* entry = ::readdir(dir.get())) {
            const pid_t owner = workingFileOwner(entry->d_name, fileName);
            // Signal 0 answers ESRCH only when no process has that id any more; a writer that
            // still runs, or one of another user, keeps its file.
            if (owner != 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
                stale.emplace_back(entry->d_name);
        }
        for (const std::string& name : stale)
            (void)::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
    } catch (const std::bad_alloc&) {
        // Only allocations can throw; the leftovers then wait for the next write.
    }
}

void writeEmptyMarker(const QString& path) noexcept {
    try {
        writeAtomically(path, QByteArray());
    } catch (...) {
        // A marker that is missing changes what others do (a drain file nobody sees leaves
        // the services running): worth a line, though the caller goes on.
        qCWarning(coreLog) << "cannot write the marker" << path << "-" << currentErrorText();
    }
}

} // namespace tallowbay
