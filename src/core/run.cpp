#include "core/launch_environment.h"
#include "core/update_error.h"
#include "platform/linux/c_string_list.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallowbay {
namespace {

// Starts executable with output discarded; with ownGroup it leads a new process group.
pid_t spawn(const QString& executable, const QStringList& arguments,
            const std::optional<Environment>& environment, bool ownGroup) {
    CStringList argv(executable, arguments);
    CStringList envp;
    if (environment) {
        for (auto it = environment->cbegin(); it != environment->cend(); ++it)
            envp.add((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output is discarded; the agent never reads it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }

    const QByteArray path = QFile::encodeName(executable);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(),
                                      environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw PlatformError(
            ("cannot launch " + executable + ": " + QString::fromLocal8Bit(std::strerror(spawned)))
                .toStdString());
    return pid;
}

void checkStatus(int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw UpdateError(UpdateError::invalidApp);
}

} // namespace

void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment) {
    const pid_t pid = spawn(executable, arguments, environment, false);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw PlatformError("cannot wait for " + executable.toStdString());
    }
    checkStatus(status);
}

void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment, std::chrono::milliseconds deadline) {
    const pid_t pid = spawn(executable, arguments, environment, true);
    const auto end = std::chrono::steady_clock::now() + deadline;
    // A descriptor that becomes readable when the child ends, so the wait sleeps until then
    // or the deadline; without one (an old kernel), the child is polled.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            break;
        if (result < 0 && errno != EINTR) {
            if (exited >= 0)
                ::close(exited);
            throw PlatformError("cannot wait for " + executable.toStdString());
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            // The whole group: a hung self-test is the interpreter its executable started.
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (exited >= 0)
                ::close(exited);
            throw UpdateError(UpdateError::unavailable);
        }
        if (exited >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            pollfd waiting{exited, POLLIN, 0};
            (void)::poll(&waiting, 1,
                         static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        } else {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    if (exited >= 0)
        ::close(exited);
    checkStatus(status);
}

} // namespace tallowbay
