#pragma once

namespace tallowbay {

// Hands heap memory that is free again back to the system, so that a burst of allocations
// (an update check's HTTPS client and its certificate list) does not stay in the resident
// size of a long-running process. Best effort: does nothing where the C library keeps no
// such pool.
void returnFreeMemory() noexcept;

} // namespace tallowbay
