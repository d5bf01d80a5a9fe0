/*
 * Adopts orphaned descendants and collects them when they end. becomeSubreaper() must run before a
 * descendant is orphaned for it to land here; runReaping() then collects such children while
 * waiting for its own program, and reapEndedChildren() does so in between.
 */
#include "support/child_reaper.h"

#include "platform/linux/c_string_list.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tallowbay::test {

bool becomeSubreaper() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

// Takes the exit status of whichever child has ended, so it must not run while other code still
// waits for a child of its own.
void reapEndedChildren() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

ReapingRun runReaping(const QString& program, const QStringList& arguments, int timeoutMs) {
    CStringList argvList(program, arguments);
    char** const argv = argvList.data();

    ReapingRun result;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    // posix_spawn() does not search PATH, so program has to be a path.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return result;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended == pid) {
            result.elapsedMs = clock.elapsed();
            result.finished = WIFEXITED(status);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (ended > 0)
            continue; // another child, collected
        if (clock.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.elapsedMs = clock.elapsed();
            return result;
        }
        QThread::msleep(10);
    }
}

} // namespace tallowbay::test
