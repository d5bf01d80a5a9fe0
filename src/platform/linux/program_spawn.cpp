#include "platform/linux/program_spawn.h"

#include "platform/platform_error.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallowbay {

ExecPlan::ExecPlan(const ProgramLaunch& launch)
    : path_(QFile::encodeName(launch.program)), folder_(QFile::encodeName(launch.workingFolder)),
      argv_(launch.program, launch.arguments) {
    if (launch.environment) {
        for (const QString& entry : *launch.environment)
            envp_.add(entry.toLocal8Bit());
    }
    argvData_ = argv_.data();
    envpData_ = launch.environment ? envp_.data() : environ;
}

void writeFully(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
}

void becomeProgram(const ExecPlan& plan, const ChildSetup& setup, int channel) noexcept {
    // The channel must survive the standard streams' set-up below.
    if (channel <= STDERR_FILENO)
        channel = ::fcntl(channel, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const auto fail = [channel](int error) {
        writeFully(channel, &error, sizeof error);
        ::_exit(127);
    };
    (void)::setpgid(0, 0);
    if (setup.deathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, setup.deathSignal) != 0)
            fail(errno);
        // The parent may have died before the request took effect; then nothing would ever
        // end this child.
        if (::getppid() != setup.parent)
            fail(ESRCH);
    }
    // Default dispositions and an empty mask, whatever this process had set.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        (void)::sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.folder() && ::chdir(plan.folder()) != 0)
        fail(errno);

    int sources[3] = {setup.input, setup.output, setup.error};
    int null = -1;
    for (int& source : sources) {
        if (source != nullDevice)
            continue;
        if (null < 0 && (null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
            fail(errno);
        source = null;
    }
    // A source that is itself a standard descriptor (this process started with some of them
    // closed) could be overwritten before it is copied: move those out of the way first.
    for (int& source : sources) {
        if (source >= 0 && source <= STDERR_FILENO &&
            (source = ::fcntl(source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0)
            fail(errno);
    }
    for (int target = 0; target < 3; ++target) {
        if (sources[target] >= 0 && ::dup2(sources[target], target) < 0)
            fail(errno);
    }
    // No descriptor beyond the three standard ones reaches the program, whether or not its
    // opener asked for close-on-exec (libraries do not always).
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.path(), plan.argv(), plan.envp());
    fail(errno);
    ::_exit(127);
}

ExecReport readExecReport(int channel, int timeoutMs, int& error) {
    pollfd waiting{channel, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ExecReport::undecided;
    ssize_t got;
    do {
        got = ::read(channel, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // End of file: exec closed the channel.
    if (got == 0)
        return ExecReport::started;
    if (got != static_cast<ssize_t>(sizeof error))
        error = got < 0 ? errno : EIO;
    return ExecReport::failed;
}

QString launchFailure(const QString& program, int error) {
    return QStringLiteral("cannot launch ") + program + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(error));
}

pid_t spawnProgram(const ExecPlan& plan, const ChildSetup& setup, const QString& program,
                   int waitMs) {
    // The child reports a failure before exec through this pipe; a successful exec closes it
    // (close-on-exec), which reads as end of file here.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PlatformError(launchFailure(program, errno).toStdString());
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw PlatformError(launchFailure(program, errno).toStdString());
    if (pid == 0)
        becomeProgram(plan, setup, writer.get());
    // Also here, so that the group exists once this returns, whoever runs first.
    (void)::setpgid(pid, pid);
    writer.reset();
    int error = 0;
    if (readExecReport(reader.get(), waitMs, error) != ExecReport::failed)
        return pid;
    // The child did not reach the program: collect it, then report why.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw PlatformError(launchFailure(program, error).toStdString());
}

} // namespace tallowbay
