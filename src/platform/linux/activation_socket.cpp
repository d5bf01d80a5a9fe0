#include "platform/linux/activation_socket.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace tallowbay {
namespace {

using Clock = std::chrono::steady_clock;

// The pause between two tries while nobody listens.
constexpr std::chrono::milliseconds retryPause(50);

// Limits each blocking step on fd (a connect to a full backlog, a write) to timeout.
void limitBlocking(int fd, std::chrono::milliseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

} // namespace

std::optional<sockaddr_un> socketAddress(const QByteArray& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return address;
}

bool deliverActivation(const QByteArray& path, std::chrono::milliseconds budget) {
    const std::optional<sockaddr_un> address = socketAddress(path);
    if (!address)
        return false;
    const Clock::time_point deadline = Clock::now() + budget;
    const auto remaining = [deadline] {
        return std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
            std::chrono::milliseconds(0));
    };
    UniqueFd fd;
    for (;;) {
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return false;
        // A zero time-out would mean none at all.
        limitBlocking(fd.get(), std::max(remaining(), std::chrono::milliseconds(1)));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
            break;
        const int error = errno;
        fd.reset();
        if ((error != ENOENT && error != ECONNREFUSED && error != EINTR) ||
            remaining().count() == 0)
            return false;
        std::this_thread::sleep_for(std::min(remaining(), retryPause));
    }
    // A few bytes into a local socket's buffer: done at once, even at the end of the budget.
    limitBlocking(fd.get(), std::max(remaining(), retryPause));
    const char* next = activationMessage;
    std::size_t left = sizeof activationMessage - 1;
    while (left > 0) {
        const ssize_t written = ::send(fd.get(), next, left, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace tallowbay
