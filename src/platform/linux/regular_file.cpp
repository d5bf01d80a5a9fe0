#include "platform/regular_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
UniqueFd openRegularFile(const char* path, int flags, mode_t mode) noexcept {
    int opened;
    do {
        // O_NONBLOCK: opening a FIFO waits for its other end, and a device may wait for
        // its hardware. O_NOCTTY: a terminal never becomes the agent's controlling one.
        opened = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    // Closing a refused descriptor must not disturb the errno the caller reports.
    const auto refuse = [&fd](int error) {
        fd.reset();
        errno = error;
        return UniqueFd();
    };
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refuse(errno);
    if (!S_ISREG(st.st_mode))
        return refuse(EINVAL);
    // The descriptor may become a child's output: it must behave like a plain open file.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return refuse(errno);
    return fd;
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 cap) {
    const UniqueFd fd = openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
    if (!fd)
        return std::nullopt;

    constexpr qint64 chunk = 64 * 1024;
    QByteArray bytes;
    for (;;) {
        const qsizetype at = bytes.size();
        const qint64 want = std::min(chunk, cap + 1 - at); // always at least 1
        bytes.resize(at + want);
        const ssize_t n = ::read(fd.get(), bytes.data() + at, static_cast<size_t>(want));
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

SmallRead readSmallFile(const char* path, std::span<char> buffer) noexcept {
    int opened;
    do {
        opened = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    const UniqueFd fd(opened);
    if (!fd)
        return {};
    ssize_t n;
    do {
        n = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return {};
    // A read of a file returns less than asked for only at its end.
    if (static_cast<std::size_t>(n) < buffer.size())
        return {SmallRead::Outcome::whole, static_cast<std::size_t>(n)};
    return {SmallRead::Outcome::tooLarge, buffer.size()};
}

} // namespace tallowbay
