#include "core/service_log.h"

#include "platform/regular_file.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

bool readFully(int fd, char* data, qint64 size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

bool writeFully(int fd, const char* data, qint64 size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

} // namespace

void cutLog(const QString& path) noexcept {
    // One descriptor for reading and writing, taken only on a regular file: a FIFO or device
    // at the log's path is skipped without waiting for it.
    const UniqueFd fd = openRegularFile(QFile::encodeName(path).constData(), O_RDWR);
    if (!fd)
        return;
    try {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_size > logCutThreshold) {
            QByteArray tail(logKeptBytes, Qt::Uninitialized);
            // Overwrite the head with the tail, then drop the rest. Rewriting blocks the file
            // already owns rarely needs new space, so a nearly full disk seldom stops it
            // halfway.
            if (readFully(fd.get(), tail.data(), logKeptBytes, st.st_size - logKeptBytes) &&
                writeFully(fd.get(), tail.constData(), logKeptBytes, 0))
                (void)::ftruncate(fd.get(), logKeptBytes);
        }
    } catch (const std::bad_alloc&) {
        // Only the buffer allocation can throw; the log then stays as it is.
    }
}

UniqueFd openLog(const QString& path) noexcept {
    // Only a regular file becomes a service's output: on anything else the open fails at
    // once, as it does for a log that cannot be opened at all.
    const QByteArray name = QFile::encodeName(path);
    UniqueFd fd = openRegularFile(name.constData(), O_WRONLY | O_APPEND);
    if (fd || errno != ENOENT)
        return fd;
    // A new log: created exclusively, and 0600 whatever the umask says.
    UniqueFd created =
        openRegularFile(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (!created) {
        if (errno == EEXIST) // created by someone else in between
            return openRegularFile(name.constData(), O_WRONLY | O_APPEND);
        return created;
    }
    (void)::fchmod(created.get(), 0600);
    return created;
}

} // namespace tallowbay
