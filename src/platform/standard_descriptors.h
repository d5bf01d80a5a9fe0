#pragma once

namespace tallowbay {

// Makes sure descriptors 0, 1 and 2 are open, on the null device where they were closed. Run
// first thing in main: a process started with them closed would otherwise hand them to the
// first files and pipes it opens, and a later write to standard error would land there.
void openStandardDescriptors() noexcept;

} // namespace tallowbay
