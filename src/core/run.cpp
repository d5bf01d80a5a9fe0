/*
 * Runs a program to completion in two ways and turns a bad ending into an exception. Without a
 * deadline, spawn() starts the child and run() blocks in waitpid until it ends; with one,
 * ContainedProgram starts it, waits and reports how it ended. Both finish in checkStatus(), so a
 * normal return means exit status 0.
 */
#include "core/errors.h"
#include "core/launch_environment.h"
#include "platform/contained_program.h"
#include "platform/linux/c_string_list.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallowbay {
namespace {

// Starts executable with output discarded.
pid_t spawn(const QString& executable, const QStringList& arguments,
            const std::optional<Environment>& environment) {
    CStringList argv(executable, arguments);
    // Used only when an environment was given; an absent one falls back to the agent's own environ
    // at the spawn below.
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

    const QByteArray path = QFile::encodeName(executable);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(),
                                      environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so the message is built from
    // the return value.
    if (spawned != 0)
        throw PlatformError(
            ("cannot launch " + executable + ": " + QString::fromLocal8Bit(std::strerror(spawned)))
                .toStdString());
    return pid;
}

void checkStatus(int status) {
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first: a child
    // killed by SIGKILL and one that exits with 3 both throw.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw UpdateError(UpdateError::invalidApp);
}

} // namespace

void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment) {
    const pid_t pid = spawn(executable, arguments, environment);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handled by the agent can interrupt the wait while the child still runs; waiting
        // again keeps the child from being left unreaped.
        if (errno != EINTR)
            throw PlatformError("cannot wait for " + executable.toStdString());
    }
    checkStatus(status);
}

void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment, std::chrono::milliseconds deadline) {
    ContainedProgram::Launch launch{executable, arguments, std::nullopt, -1, deadline};
    if (environment)
        launch.environment = environmentEntries(*environment);
    // Whatever the program starts (an interpreter, a daemon of its own) ends with the run.
    const ContainedProgram::Result result = ContainedProgram::start(launch)->wait();
    // Any other ending throws before waitStatus is looked at, which keeps unavailable apart from
    // the invalidApp of a bad status.
    if (result.ending != ContainedProgram::Ending::exited)
        throw UpdateError(UpdateError::unavailable);
    checkStatus(result.waitStatus);
}

} // namespace tallowbay
