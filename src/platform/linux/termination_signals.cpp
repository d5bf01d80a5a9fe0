#include "platform/linux/termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe shared with the signal handler; -1 while no instance exists.
volatile sig_atomic_t writeEnd = -1;
int readEnd = -1;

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
    readEnd = fds[0];
    writeEnd = fds[1];

    for (int s : handledSignals) {
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // other system calls carry on undisturbed
        if (::sigaction(s, &action, nullptr) != 0) {
            restoreDefaults();
            ::close(fds[0]);
            ::close(fds[1]);
            readEnd = -1;
            writeEnd = -1;
            return;
        }
    }
    notifier_ = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    active_ = true;
}

TerminationSignals::~TerminationSignals() {
    if (!active_)
        return;
    restoreDefaults();
    delete notifier_;
    const int w = writeEnd;
    writeEnd = -1;
    ::close(w);
    ::close(readEnd);
    readEnd = -1;
}

void TerminationSignals::readPending() {
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // EAGAIN: drained
        for (ssize_t i = 0; i < n; ++i)
            emit requested(buffer[i]);
    }
}

} // namespace tallowbay
