#include "platform/regular_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// Closes without disturbing the errno the caller reports.
void closeKeepingErrno(int fd) noexcept {
    const int error = errno;
    ::close(fd);
    errno = error;
}

} // namespace

int openRegularFile(const char* path, int flags, mode_t mode) noexcept {
    int fd;
    do {
        // O_NONBLOCK: opening a FIFO waits for its other end, and a device may wait for
        // its hardware. O_NOCTTY: a terminal never becomes the agent's controlling one.
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // The descriptor may become a child's output: it must behave like a plain open file.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 cap) {
    const int fd = openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    constexpr qint64 chunk = 64 * 1024;
    QByteArray bytes;
    for (;;) {
        const qsizetype at = bytes.size();
        const qint64 want = std::min(chunk, cap + 1 - at); // always at least 1
        bytes.resize(at + want);
        const ssize_t n = ::read(fd, bytes.data() + at, static_cast<size_t>(want));
        if (n < 0 && errno == EINTR) {
            bytes.resize(at);
            continue;
        }
        if (n < 0)
            return std::nullopt;
        bytes.resize(at + n);
        if (n == 0)
            return bytes;
        if (bytes.size() > cap)
            return std::nullopt;
    }
}

} // namespace tallowbay
