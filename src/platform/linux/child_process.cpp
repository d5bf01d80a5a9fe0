#include "platform/child_process.h"

#include "platform/linux/program_spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tallowbay {
namespace {

// How long start waits for the child to reach exec (or fail to). Exec normally takes
// milliseconds; the bound only keeps a hung file system from freezing the agent, and a child
// still on its way after it counts as started.
constexpr int launchWaitMilliseconds = 10'000;

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const Launch& launch) {
    const ExecPlan plan(
        {launch.program, launch.arguments, launch.environment, launch.workingDirectory});
    ChildSetup setup;
    // Standard input is inherited; both output streams go to the given descriptor.
    setup.output = launch.outputDescriptor >= 0 ? launch.outputDescriptor : inheritedStream;
    setup.error = setup.output;
    if (launch.endWithParent) {
        setup.deathSignal = SIGTERM;
        setup.parent = ::getpid();
    }
    const pid_t pid = spawnProgram(plan, setup, launch.program, launchWaitMilliseconds);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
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

void ChildProcess::endGroup(bool force) {
    // Uncollected, the child keeps its id, and with it the id of the group it leads.
    if (!isRunning())
        return;
    (void)::kill(-static_cast<pid_t>(pid_), force ? SIGKILL : SIGTERM);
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
