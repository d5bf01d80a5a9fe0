#include "core/tick_trace.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

int traceFd = -1; // main thread only, like the supervision step

void note(const char* what) noexcept {
    if (traceFd < 0)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[48];
    const int length =
        std::snprintf(line, sizeof line, "%lld %s\n",
                      static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000, what);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof line)
        return;
    // One short append: whole or not at all in practice; a failure only loses a line.
    while (::write(traceFd, line, static_cast<size_t>(length)) < 0 && errno == EINTR) {
    }
}

} // namespace

void openTickTrace(const QString& path) {
    if (path.isEmpty() || traceFd >= 0)
        return;
    traceFd = ::open(QFile::encodeName(path).constData(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

TickTraceMark::TickTraceMark() noexcept {
    note("start");
}

TickTraceMark::~TickTraceMark() {
    note("end");
}

} // namespace tallowbay
