#pragma once

#include <QString>

// When each supervision step runs, for watching a running agent from outside (how long the
// main thread went without a tick while a peer hung, which system calls one tick makes). Off
// unless a launch turns it on: the agent does so when TALLOWBAY_TICK_TRACE names a file. Each
// step then appends two lines, "<ms> start" as it begins and "<ms> end" as it ends, <ms> being
// the system's monotonic clock in milliseconds, so that another process can line the steps up
// with its own clock, or with a system-call trace of the agent, where each line is one write.
namespace tallowbay {

// Appends to path from now on; an empty path, or a file that cannot be opened, leaves it off.
void openTickTrace(const QString& path);

// Notes the start of a step when made and its end when destroyed; nothing when off. Never
// fails. A step that runs another one inside it (a drain that completes) nests its marks.
class TickTraceMark {
public:
    TickTraceMark() noexcept;
    ~TickTraceMark();
    TickTraceMark(const TickTraceMark&) = delete;
    TickTraceMark& operator=(const TickTraceMark&) = delete;
};

} // namespace tallowbay
