#include "platform/child_process.h"

#include "platform/linux/c_string_list.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tallowbay {
namespace {

// How long start waits for the child to reach exec (or fail to). Exec normally takes
// milliseconds; the bound only keeps a hung file system from freezing the agent, and a child
// still on its way after it counts as started.
constexpr int launchWaitMilliseconds = 10'000;

// Tells the parent why the child could not go on; async-signal-safe.
[[noreturn]] void failInChild(int channel, int error) noexcept {
    while (::write(channel, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Makes fd the child's standard output and standard error. Should it already be 1 or 2 (the
// agent started with those closed), dup2 would be a no-op that keeps its close-on-exec flag,
// so the flag is cleared instead.
void attachOutput(int fd) noexcept {
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fd == target)
            (void)::fcntl(fd, F_SETFD, 0);
        else
            (void)::dup2(fd, target);
    }
}

// Everything between fork and exec: only async-signal-safe calls, on data prepared before the
// fork.
[[noreturn]] void runChild(const ChildProcess::Launch& launch, pid_t parent, const char* program,
                           char** argv, char** envp, const char* directory, int channel) noexcept {
    if (launch.endWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            failInChild(channel, errno);
        // The parent may have died before the request took effect; then nothing would ever
        // end this child.
        if (::getppid() != parent)
            failInChild(channel, ESRCH);
    }
    // Default dispositions and an empty mask, whatever the agent had set.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        (void)::sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (directory && ::chdir(directory) != 0)
        failInChild(channel, errno);
    if (launch.outputDescriptor >= 0)
        attachOutput(launch.outputDescriptor);
    // No descriptor of the agent beyond the three standard ones reaches the service, whether
    // or not its opener asked for close-on-exec (libraries do not always).
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    failInChild(channel, errno);
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const Launch& launch) {
    CStringList argv(launch.program, launch.arguments);
    CStringList envp;
    for (const QString& entry : launch.environment)
        envp.add(entry.toLocal8Bit());
    const QByteArray program = QFile::encodeName(launch.program);
    const QByteArray directory = QFile::encodeName(launch.workingDirectory);
    char** const argvData = argv.data();
    char** const envpData = envp.data();
    const pid_t parent = ::getpid();

    // The child reports a failure before exec through this pipe; a successful exec closes it
    // (close-on-exec), which the parent reads as end-of-file.
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        throw std::system_error(error, std::generic_category(), "cannot fork");
    }
    if (pid == 0) {
        ::close(channel[0]);
        runChild(launch, parent, program.constData(), argvData, envpData,
                 launch.workingDirectory.isEmpty() ? nullptr : directory.constData(), channel[1]);
    }

    ::close(channel[1]);
    pollfd waiting{channel[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, launchWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        ::close(channel[0]);
        return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(channel[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    ::close(channel[0]);
    if (got == 0)
        return std::unique_ptr<ChildProcess>(new ChildProcess(pid));

    // The child did not reach the program: collect it, then report why.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error))
        error = got < 0 ? readError : EIO;
    throw std::system_error(error, std::generic_category(),
                            "cannot launch " + launch.program.toStdString());
}

ChildProcess::~ChildProcess() {
    // Never signals the child; collects it only when it has already ended.
    (void)isRunning();
}

bool ChildProcess::isRunning() {
    if (ended_)
        return false;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return true;
    // Collected now, or no longer a child of ours (collected elsewhere): ended either way.
    ended_ = true;
    return false;
}

bool ChildProcess::waitForExit(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tallowbay
