#include "platform/linux/program_keeper.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// Everything here runs in a forked copy of a multithreaded process: only async-signal-safe
// calls, on data prepared before the fork, and no memory allocation.

[[noreturn]] void reportAndLeave(int fd, KeeperReport report) noexcept {
    writeFully(fd, &report, sizeof report);
    ::_exit(report.kind == KeeperReport::finished ? 0 : 1);
}

// Closes every descriptor from 3 up except a and b (either may be negative).
void closeAllBut(int a, int b) noexcept {
    int keep[2] = {std::min(a, b), std::max(a, b)};
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < static_cast<int>(from))
            continue;
        if (fd > static_cast<int>(from))
            (void)::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0U);
        from = static_cast<unsigned>(fd) + 1;
    }
    (void)::syscall(SYS_close_range, from, ~0U, 0U);
}

// Reads a decimal number at text[i..end); moves i past it. -1 when there is none.
long long parseNumber(const char* text, size_t& i, size_t end) noexcept {
    long long value = -1;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
        ++i;
    }
    return value;
}

// Appends the decimal digits of value to out at position at; returns the new position.
size_t appendNumber(char* out, size_t at, long long value) noexcept {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        out[at++] = digits[--n];
    return at;
}

// Whether /proc/<pid>/stat names self as the parent.
bool isChildOf(long long pid, pid_t self) noexcept {
    char path[48] = "/proc/";
    size_t at = appendNumber(path, 6, pid);
    const char tail[] = "/stat";
    for (const char c : tail)
        path[at++] = c; // copies the terminating zero too
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char stat[512];
    const ssize_t got = ::read(fd.get(), stat, sizeof stat);
    if (got <= 0)
        return false;
    // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
    size_t i = static_cast<size_t>(got);
    while (i > 0 && stat[i - 1] != ')')
        --i;
    if (i == 0 || i + 3 >= static_cast<size_t>(got))
        return false;
    i += 3; // ") S "
    return parseNumber(stat, i, static_cast<size_t>(got)) == self;
}

// Kills every child of this (single-threaded) process, and the process group each one leads.
// A process group is named after its creator's pid, and no pid is reused while its group
// lives: the group of a child is made of that child's descendants only.
void killChildren() noexcept {
    const auto kill = [](long long pid) {
        (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    };
    char buffer[4096];
    if (const UniqueFd list(::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC)); list) {
        // Space-separated pids; a number may straddle two reads.
        long long pending = -1;
        for (;;) {
            const ssize_t got = ::read(list.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = buffer[i];
                if (c >= '0' && c <= '9') {
                    pending = (pending < 0 ? 0 : pending * 10) + (c - '0');
                } else if (pending > 0) {
                    kill(pending);
                    pending = -1;
                }
            }
        }
        if (pending > 0)
            kill(pending);
        return;
    }
    // A kernel without the children list: every process whose parent is this one.
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return;
    const pid_t self = ::getpid();
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const char* name = buffer + at + 19;
            size_t i = 0;
            const long long pid = parseNumber(name, i, std::strlen(name));
            if (pid > 0 && name[i] == '\0' && isChildOf(pid, self))
                kill(pid);
            at += length;
        }
    }
}

} // namespace

long long monotonicMilliseconds() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void keepProgram(const ExecPlan& plan, int output, long long deadline, pid_t starter,
                 int reports) noexcept {
    sigset_t all;
    sigfillset(&all);
    (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        (void)::sigaction(s, &defaults, nullptr);

    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != starter)
        reportAndLeave(reports, {KeeperReport::launchFailed, ESRCH, 0});
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        reportAndLeave(reports, {KeeperReport::launchFailed, errno, 0});
    (void)::prctl(PR_SET_NAME, "tallowbay-keep", 0, 0, 0);
    // Nothing of the agent stays open here (its single-instance lock, other programs' pipes).
    closeAllBut(reports, output);

    int channelEnds[2];
    if (::pipe2(channelEnds, O_CLOEXEC) != 0)
        reportAndLeave(reports, {KeeperReport::launchFailed, errno, 0});
    UniqueFd channel(channelEnds[0]);
    UniqueFd channelWriter(channelEnds[1]);
    const pid_t self = ::getpid();
    const pid_t program = ::_Fork();
    if (program < 0)
        reportAndLeave(reports, {KeeperReport::launchFailed, errno, 0});
    if (program == 0) {
        // The report pipe is close-on-exec: it does not reach the program.
        ChildSetup setup;
        setup.output = output;
        setup.error = nullDevice;
        // Should the keeper itself be killed, the program goes with it.
        setup.deathSignal = SIGKILL;
        setup.parent = self;
        becomeProgram(plan, setup, channelWriter.get());
    }
    (void)::setpgid(program, program); // also here, so that no kill of the group can miss it
    channelWriter.reset();
    // The reader sees the end of output once the program's side is gone.
    UniqueFd(output >= 0 ? output : -1).reset();
    int error = 0;
    const ExecReport exec = readExecReport(channel.get(), -1, error);
    channel.reset();
    if (exec == ExecReport::failed) {
        int status;
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        reportAndLeave(reports, {KeeperReport::launchFailed, error, 0});
    }
    KeeperReport report{KeeperReport::started, 0, 0};
    writeFully(reports, &report, sizeof report);

    sigset_t wake;
    sigemptyset(&wake);
    for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&wake, s);
    bool programEnded = false;
    int programStatus = 0;
    const auto reap = [&](int flags) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(-1, &status, flags);
        } while (done < 0 && errno == EINTR);
        if (done == program && !programEnded) {
            programEnded = true;
            programStatus = status;
        }
        return done;
    };
    auto ending = KeeperReport::exited;
    for (;;) {
        while (reap(WNOHANG) > 0) {
        }
        if (programEnded)
            break;
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0) {
            ending = KeeperReport::deadline;
            break;
        }
        const timespec pause{static_cast<time_t>(left / 1000),
                             static_cast<long>(left % 1000) * 1'000'000};
        const int s = ::sigtimedwait(&wake, nullptr, &pause);
        if (s == SIGTERM || s == SIGINT || s == SIGHUP) {
            while (reap(WNOHANG) > 0) {
            }
            ending = programEnded ? KeeperReport::exited : KeeperReport::ended;
            break;
        }
    }

    // Whatever is left: the program's group first, then every child of the keeper, again and
    // again, as the killed ones hand their own children over, until none is left.
    (void)::kill(-program, SIGKILL);
    for (;;) {
        killChildren();
        if (reap(0) < 0)
            break; // no child left
    }
    reportAndLeave(reports, {KeeperReport::finished, programStatus, ending});
}

} // namespace tallowbay
