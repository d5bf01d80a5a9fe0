#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace tallowbay {

// A long-running child process of the agent (a service), started by the program runner
// (platform/program_runner.h): in a process group of its own, with no descriptor of this
// process beyond the standard ones. Unlike a Qt process object it never signals or kills its
// child of its own accord, not even when it is destroyed (only endGroup does, when asked), and
// a launch that fails leaves no descriptor behind.
class ChildProcess {
public:
    struct Launch {
        QString program;
        QStringList arguments;   // after the program
        QStringList environment; // "NAME=value" entries: the child's whole environment
        QString workingDirectory;
        // Becomes the child's standard output and standard error; standard input is
        // inherited. The descriptor itself does not reach the child.
        int outputDescriptor = -1;
        // The child receives SIGTERM should this process die first (killed, crashed), so a
        // service never outlives the agent that started it; a child that can no longer be
        // tied to this process (it already ended) is not started at all.
        bool endWithParent = true;
    };

    // Starts the program and returns once it runs it (exec succeeded) or failed to. Throws
    // PlatformError ("cannot launch <program>: <reason>") when it cannot be started: fork,
    // working directory, exec.
    static std::unique_ptr<ChildProcess> start(const Launch& launch);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 pid() const { return pid_; }
    // Whether the child still runs; an ended child is collected on the first call that
    // sees it, so it leaves no zombie. Never blocks.
    bool isRunning();
    // Waits up to the given time for the child to end by itself; true when it has ended.
    bool waitForExit(int milliseconds);
    // Asks the child's whole process group to end (SIGTERM on Linux), or with force ends it
    // at once (SIGKILL). Does nothing once the child has been collected, since its id may then
    // name another process.
    void endGroup(bool force);

private:
    explicit ChildProcess(qint64 pid) : pid_(pid) {}

    qint64 pid_;
    bool ended_ = false;
};

} // namespace tallowbay
