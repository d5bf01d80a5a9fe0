#pragma once

namespace tallowbay {

// The self-test mode of the executable: prints the success line and returns 0, or returns 1
// without output.
int runSelfTest();

} // namespace tallowbay
