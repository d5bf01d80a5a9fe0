#include "platform/contained_program.h"

#include "platform/linux/c_string_list.h"
#include "platform/platform_error.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallowbay {
namespace {

// What a keeper tells the thread that started it, through its report pipe: first whether the
// program started, at the end how it ended.
struct Report {
    enum Kind : int { started = 1, launchFailed = 2, finished = 3 };
    int kind = 0;
    int value = 0;  // launchFailed: the system's error number; finished: the wait status
    int ending = 0; // finished: a ContainedProgram::Ending
};

// The running keepers of this process. Never destroyed: threads that outlive the end of main
// may still pass through it.
struct Registry {
    std::mutex mutex;
    std::vector<pid_t> keepers;
    bool closed = false;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// Everything from here to the keeper's end runs in a forked copy of a multithreaded process:
// only async-signal-safe calls, on data prepared before the fork, and no memory allocation.

void writeFully(int fd, const void* data, size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
}

[[noreturn]] void reportAndLeave(int fd, Report report) noexcept {
    writeFully(fd, &report, sizeof report);
    ::_exit(report.kind == Report::finished ? 0 : 1);
}

// Closes every descriptor from 3 up except a and b (either may be -1).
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

long long nowMilliseconds() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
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
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat);
    ::close(fd);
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
    const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (list >= 0) {
        // Space-separated pids; a number may straddle two reads.
        long long pending = -1;
        for (;;) {
            const ssize_t got = ::read(list, buffer, sizeof buffer);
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
        ::close(list);
        return;
    }
    // A kernel without the children list: every process whose parent is this one.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    const pid_t self = ::getpid();
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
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
    ::close(proc);
}

// The program's side of the second fork: its own process group, default signal handling, its
// descriptors, then the program. A failure before the program runs goes back through channel.
[[noreturn]] void becomeProgram(const char* path, char** argv, char** envp, int output,
                                pid_t keeper, int channel) noexcept {
    const auto fail = [channel](int error) {
        writeFully(channel, &error, sizeof error);
        ::_exit(127);
    };
    (void)::setpgid(0, 0);
    // Should the keeper itself be killed, the program goes with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
    if (::getppid() != keeper)
        fail(ESRCH);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        fail(errno);
    const int out = output >= 0 ? output : null;
    // dup2 onto itself would keep the close-on-exec flag: clear it instead.
    if (out == STDOUT_FILENO ? ::fcntl(out, F_SETFD, 0) != 0 : ::dup2(out, STDOUT_FILENO) < 0)
        fail(errno);
    if (null == STDERR_FILENO ? ::fcntl(null, F_SETFD, 0) != 0 : ::dup2(null, STDERR_FILENO) < 0)
        fail(errno);
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

// The keeper: the first fork's child. It adopts every orphan below it, starts the program,
// waits for its end, its deadline or an end request (SIGTERM, SIGINT, SIGHUP; SIGTERM also
// comes when the thread that started it dies), then kills and collects everything below it.
[[noreturn]] void keep(const char* path, char** argv, char** envp, int output, long long deadline,
                       pid_t starter, int reports) noexcept {
    sigset_t all;
    sigfillset(&all);
    (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        (void)::sigaction(s, &defaults, nullptr);

    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != starter)
        reportAndLeave(reports, {Report::launchFailed, ESRCH, 0});
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        reportAndLeave(reports, {Report::launchFailed, errno, 0});
    (void)::prctl(PR_SET_NAME, "tallowbay-keep", 0, 0, 0);
    // Nothing of the agent stays open here (its single-instance lock, other programs' pipes).
    closeAllBut(reports, output);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        reportAndLeave(reports, {Report::launchFailed, errno, 0});
    const pid_t self = ::getpid();
    const pid_t program = ::_Fork();
    if (program < 0)
        reportAndLeave(reports, {Report::launchFailed, errno, 0});
    if (program == 0) {
        ::close(reports);
        ::close(channel[0]);
        becomeProgram(path, argv, envp, output, self, channel[1]);
    }
    (void)::setpgid(program, program); // also here, so that no kill of the group can miss it
    ::close(channel[1]);
    if (output >= 0)
        ::close(output); // the reader sees the end of output once the program's side is gone
    int error = 0;
    ssize_t got;
    do {
        got = ::read(channel[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    if (got > 0) {
        int status;
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        reportAndLeave(reports, {Report::launchFailed, got == sizeof error ? error : EIO, 0});
    }
    Report report{Report::started, 0, 0};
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
    auto ending = ContainedProgram::Ending::exited;
    for (;;) {
        while (reap(WNOHANG) > 0) {
        }
        if (programEnded)
            break;
        const long long left = deadline - nowMilliseconds();
        if (left <= 0) {
            ending = ContainedProgram::Ending::deadline;
            break;
        }
        const timespec pause{static_cast<time_t>(left / 1000),
                             static_cast<long>(left % 1000) * 1'000'000};
        const int s = ::sigtimedwait(&wake, nullptr, &pause);
        if (s == SIGTERM || s == SIGINT || s == SIGHUP) {
            while (reap(WNOHANG) > 0) {
            }
            ending =
                programEnded ? ContainedProgram::Ending::exited : ContainedProgram::Ending::ended;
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
    reportAndLeave(reports, {Report::finished, programStatus, static_cast<int>(ending)});
}

bool readReport(int fd, Report& report) {
    char* bytes = reinterpret_cast<char*>(&report);
    size_t have = 0;
    while (have < sizeof report) {
        const ssize_t got = ::read(fd, bytes + have, sizeof report - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

[[noreturn]] void throwLaunchFailure(const QString& program, int error) {
    throw PlatformError(
        ("cannot launch " + program + ": " + QString::fromLocal8Bit(std::strerror(error)))
            .toStdString());
}

} // namespace

std::unique_ptr<ContainedProgram> ContainedProgram::start(const Launch& launch) {
    CStringList argv(launch.program, launch.arguments);
    CStringList envp;
    if (launch.environment) {
        for (const QString& entry : *launch.environment)
            envp.add(entry.toLocal8Bit());
    }
    const QByteArray path = QFile::encodeName(launch.program);
    char** const argvData = argv.data();
    char** const envpData = launch.environment ? envp.data() : environ;
    const long long deadline =
        nowMilliseconds() +
        std::min<long long>(launch.deadline.count(), 100LL * 365 * 24 * 3600 * 1000);
    const pid_t starter = ::getpid();

    int reports[2];
    if (::pipe2(reports, O_CLOEXEC) != 0)
        throwLaunchFailure(launch.program, errno);
    Registry& keepers = registry();
    pid_t keeper;
    {
        // Registered under the same lock as the fork: endAll() never misses a keeper.
        const std::lock_guard lock(keepers.mutex);
        if (keepers.closed) {
            ::close(reports[0]);
            ::close(reports[1]);
            throw PlatformError(
                ("cannot launch " + launch.program + ": the agent is leaving").toStdString());
        }
        keeper = ::fork();
        if (keeper == 0) {
            ::close(reports[0]);
            keep(path.constData(), argvData, envpData, launch.outputDescriptor, deadline, starter,
                 reports[1]);
        }
        if (keeper > 0)
            keepers.keepers.push_back(keeper);
    }
    const int forkError = errno;
    ::close(reports[1]);
    if (keeper < 0) {
        ::close(reports[0]);
        throwLaunchFailure(launch.program, forkError);
    }

    std::unique_ptr<ContainedProgram> program(new ContainedProgram(keeper, reports[0]));
    Report first;
    if (!readReport(reports[0], first)) {
        program->collect();
        throwLaunchFailure(launch.program, ECHILD);
    }
    if (first.kind != Report::started) {
        program->collect();
        throwLaunchFailure(launch.program, first.value);
    }
    return program;
}

ContainedProgram::Result ContainedProgram::wait() {
    if (collected_)
        return result_;
    Report last;
    // A keeper that vanished without its last report was killed from outside; it took its
    // program along (the program dies with its keeper).
    if (readReport(reports_, last) && last.kind == Report::finished)
        result_ = {static_cast<Ending>(last.ending), last.value};
    else
        result_ = {Ending::ended, 0};
    collect();
    return result_;
}

void ContainedProgram::end() {
    Registry& keepers = registry();
    const std::lock_guard lock(keepers.mutex);
    // Only while registered, so never a collected (and possibly reused) pid.
    if (!collected_)
        (void)::kill(static_cast<pid_t>(keeper_), SIGTERM);
}

void ContainedProgram::collect() {
    {
        Registry& keepers = registry();
        const std::lock_guard lock(keepers.mutex);
        std::erase(keepers.keepers, static_cast<pid_t>(keeper_));
        collected_ = true;
    }
    ::close(reports_);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(keeper_), &status, 0) < 0 && errno == EINTR) {
    }
}

ContainedProgram::~ContainedProgram() {
    if (collected_)
        return;
    end();
    (void)wait();
}

void ContainedProgram::endAll() {
    Registry& keepers = registry();
    const std::lock_guard lock(keepers.mutex);
    keepers.closed = true;
    for (const pid_t keeper : keepers.keepers)
        (void)::kill(keeper, SIGTERM);
}

} // namespace tallowbay
