#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tallowbay {

// The one way this program starts other programs. Every program started here runs in a
// process group of its own, with default signal handling, and gets no descriptor of this
// process beyond the three standard ones, whether or not its opener asked for close-on-exec.
// Three ways to run one: to its end, contained and bounded (runProgram, for a background
// thread); long-running, returning at once with a handle (ChildProcess, platform/
// child_process.h, for the services); detached, for good (startDetached).

// What to start.
struct ProgramLaunch {
    QString program;                        // the executable's path
    QStringList arguments;                  // after the program
    std::optional<QStringList> environment; // "NAME=value" entries, the whole environment;
                                            // absent: this process's own
    QString workingFolder;                  // empty: this process's own
};

// A run without a time limit of its own (it still ends when endAllPrograms is called).
inline constexpr std::chrono::milliseconds noDeadline = std::chrono::milliseconds::max();

// How a run to its end went.
struct ProgramRun {
    enum class Outcome {
        exited,         // the program ended by itself: exitStatus tells how
        couldNotStart,  // it never ran: failure holds the system's reason
        deadlinePassed, // it still ran at the deadline, and was ended
        ended,          // endAllPrograms ended it first (or its keeper was killed)
        outputTooLarge, // it ended by itself, having written more than the bound
    };
    Outcome outcome = Outcome::couldNotStart;
    // exited: the status the program passed to exit; -1 when a signal ended it.
    int exitStatus = -1;
    // exited, with output captured: the whole of its standard output.
    QByteArray output;
    // couldNotStart: "cannot launch <program>: <reason>".
    QString failure;
};

// Runs a program to its end, blocking the calling thread: never call it on the main thread.
// The program is contained: nothing it starts outlives the run, not even what left its
// process group or session (a daemon). Once the program has ended by itself, at the deadline
// and when endAllPrograms is called, whatever still runs of it is killed and collected before
// this returns. Standard input is inherited, standard error goes to the null device, standard
// output too unless outputBound is given: then it is read through a pipe while the program
// runs, and more than outputBound bytes make the outcome outputTooLarge (the output is then
// not kept). Throws PlatformError only when the captured output cannot be read (the program
// has then been ended and collected). Safe to call from any thread.
ProgramRun runProgram(const ProgramLaunch& launch, std::chrono::milliseconds deadline,
                      std::optional<qsizetype> outputBound = std::nullopt);

// Ends every program runProgram runs now, with all they started, and refuses to run any more
// from now on (couldNotStart): this process is leaving. Returns at once; the runs return
// within milliseconds.
void endAllPrograms();

// Starts a program detached from this process for good: a session of its own, standard input
// and output on the null device, nothing tying it to this process, and no child left behind
// here (no zombie answers a liveness probe). Returns once it runs. Throws PlatformError
// ("cannot launch <program>: <reason>") when it cannot be started.
void startDetached(const ProgramLaunch& launch);

} // namespace tallowbay
