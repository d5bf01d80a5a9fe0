#include "platform/linux/termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end as the signal handler sees it; -1 while no instance exists.
volatile sig_atomic_t writeEnd = -1;

extern "C" void onTerminationSignal(int signalNumber) {
    const int saved = errno;
    const int fd = writeEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // Non-blocking: should the pipe ever be full, the request is already pending.
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

void restoreDefaults() {
    for (int s : handledSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    int fds[2];
    // Close-on-exec, so that no service or other child inherits either end.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    UniqueFd readEnd(fds[0]);
    UniqueFd ownWriteEnd(fds[1]);
    writeEnd = fds[1];

    for (int s : handledSignals) {
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // other system calls carry on undisturbed
        if (::sigaction(s, &action, nullptr) != 0) {
            restoreDefaults();
            writeEnd = -1;
            return; // the pipe closes here
        }
    }
    readEnd_ = std::move(readEnd);
    writeEnd_ = std::move(ownWriteEnd);
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    active_ = true;
}

TerminationSignals::~TerminationSignals() {
    if (!active_)
        return;
    restoreDefaults();
    delete notifier_;
    writeEnd = -1;
    writeEnd_.reset();
    readEnd_.reset();
}

void TerminationSignals::readPending() {
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(readEnd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // EAGAIN: drained
        for (ssize_t i = 0; i < n; ++i)
            emit requested(buffer[i]);
    }
}

} // namespace tallowbay
