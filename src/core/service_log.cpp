#include "core/service_log.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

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
    try {
        const QByteArray name = QFile::encodeName(path);
        const int in = openRetrying(name.constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return;
        struct stat st {};
        QByteArray tail;
        bool haveTail = false;
        if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > logCutThreshold) {
            tail.resize(logKeptBytes);
            haveTail = readFully(in, tail.data(), logKeptBytes, st.st_size - logKeptBytes);
        }
        ::close(in);
        if (!haveTail)
            return;
        // Overwrite the head with the tail, then drop the rest. Rewriting blocks the file
        // already owns rarely needs new space, so a nearly full disk seldom stops it halfway.
        const int out = openRetrying(name.constData(), O_WRONLY | O_CLOEXEC);
        if (out < 0)
            return;
        if (writeFully(out, tail.constData(), logKeptBytes, 0))
            (void)::ftruncate(out, logKeptBytes);
        ::close(out);
    } catch (...) {
        // Only the buffer allocation can throw; the log then stays as it is.
    }
}

int openLog(const QString& path) noexcept {
    const QByteArray name = QFile::encodeName(path);
    const int fd = openRetrying(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // A new log: created exclusively, and 0600 whatever the umask says.
    const int created =
        openRetrying(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
    if (created < 0) {
        if (errno == EEXIST) // created by someone else in between
            return openRetrying(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return -1;
    }
    (void)::fchmod(created, 0600);
    return created;
}

} // namespace tallowbay
