#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace tallowbay {

// A program run to its end inside a keeper of its own, so that nothing it starts outlives the
// run. The keeper starts the program in a new process group and adopts everything the program
// starts, even what leaves the group or the session (a daemon); once the program has ended,
// its deadline has passed or an end was asked for, the keeper kills and collects all of it
// before it ends itself. Should the thread that started the program die with this process,
// the keeper cleans up all the same.
//
// Every running keeper is known to the process: endAll() ends them all at once, for the agent
// that is leaving and waits for nothing it started.
class ContainedProgram {
public:
    struct Launch {
        QString program;
        QStringList arguments;                  // after the program
        std::optional<QStringList> environment; // "NAME=value" entries; absent: inherited
        // Becomes the program's standard output; -1: the null device. Standard error always
        // goes to the null device; standard input and the working folder are inherited. No
        // other descriptor of this process reaches the program.
        int outputDescriptor = -1;
        std::chrono::milliseconds deadline{std::chrono::hours(24)};
    };

    enum class Ending {
        exited,   // the program ended by itself; waitStatus is its wait status
        deadline, // it still ran at the deadline
        ended,    // an end was asked for first (end(), endAll())
    };
    struct Result {
        Ending ending = Ending::ended;
        int waitStatus = 0;
    };

    // Starts the program and returns once it runs. Throws PlatformError with the system's
    // reason when it cannot be started, and once endAll() has been called.
    static std::unique_ptr<ContainedProgram> start(const Launch& launch);

    // Blocks until the program and everything it started have ended and been collected.
    Result wait();
    // Asks for the end at once; wait() then returns within milliseconds.
    void end();
    // Ends and collects whatever still runs, unless wait() already has.
    ~ContainedProgram();
    ContainedProgram(const ContainedProgram&) = delete;
    ContainedProgram& operator=(const ContainedProgram&) = delete;

    // Ends every contained program of this process and refuses to start any more from now on:
    // the process is leaving. Returns at once; each keeper needs a few milliseconds more to
    // kill and collect what its program started.
    static void endAll();

private:
    ContainedProgram(qint64 keeper, int reports) : keeper_(keeper), reports_(reports) {}
    void collect();

    qint64 keeper_;
    int reports_;
    bool collected_ = false;
    Result result_;
};

} // namespace tallowbay
