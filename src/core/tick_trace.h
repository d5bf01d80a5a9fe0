#pragma once

#include <QString>

// When each supervision step runs, for watching a running agent from outside (how long the
// main thread went without a tick while a peer hung). Off unless a launch turns it on: the
// agent does so when TALLOWBAY_TICK_TRACE names a file. Each step then appends one line, the
// system's monotonic clock in milliseconds, so another process can line it up with its own.
namespace tallowbay {

// Appends to path from now on; an empty path, or a file that cannot be opened, leaves it off.
void openTickTrace(const QString& path);
// One line for the step beginning now; nothing when off. Never fails.
void noteTick() noexcept;

} // namespace tallowbay
