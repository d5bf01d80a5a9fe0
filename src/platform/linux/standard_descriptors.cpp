#include "platform/standard_descriptors.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {

void openStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor, which is fd itself: the lower ones are
        // open by now.
        int raw;
        do {
            raw = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        } while (raw < 0 && errno == EINTR);
        UniqueFd opened(raw);
        if (opened.get() == fd)
            (void)opened.release(); // it is the standard descriptor now, and stays open
        else if (opened)
            (void)::dup2(opened.get(), fd);
    }
}

} // namespace tallowbay
