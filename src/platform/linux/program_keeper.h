#pragma once

#include "platform/linux/program_spawn.h"

#include <sys/types.h>

namespace tallowbay {

// What a keeper tells the thread that started it, through its report pipe: first whether the
// program started, at the end how it ended.
struct KeeperReport {
    enum Kind : int { started = 1, launchFailed = 2, finished = 3 };
    enum Ending : int {
        exited = 1,   // the program ended by itself; value is its wait status
        deadline = 2, // it still ran at the deadline
        ended = 3,    // an end was asked for first
    };
    int kind = 0;
    int value = 0;  // launchFailed: the system's error number; finished: the wait status
    int ending = 0; // finished: an Ending
};

// The keeper of a contained run: the body of a process forked from the starter (pid starter).
// It adopts every orphan below it (a child subreaper), starts the program in a process group
// of its own with standard output on output (a descriptor, or nullDevice) and standard error
// on the null device, and waits for the program's end, the deadline (CLOCK_MONOTONIC
// milliseconds) or an end request (SIGTERM, SIGINT, SIGHUP; SIGTERM also comes when the
// thread that started it dies). Then it kills and collects everything below it, writes its
// reports to reports and ends. Only async-signal-safe calls, on data prepared before the fork.
[[noreturn]] void keepProgram(const ExecPlan& plan, int output, long long deadline, pid_t starter,
                              int reports) noexcept;

// Now on CLOCK_MONOTONIC, in milliseconds, as keepProgram's deadline counts.
long long monotonicMilliseconds() noexcept;

} // namespace tallowbay
