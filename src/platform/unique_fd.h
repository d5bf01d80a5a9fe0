#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tallowbay {

// Owns one file descriptor and closes it when it leaves scope. Moving hands the descriptor
// on; release() gives it up without closing it; close() closes it now and reports how that
// went (a write-back error shows only there).
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }
    // Closes now: 0 on success, else the errno of close(2). Closed either way.
    int close() noexcept {
        const int old = release();
        if (old < 0)
            return 0;
        return ::close(old) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

} // namespace tallowbay
