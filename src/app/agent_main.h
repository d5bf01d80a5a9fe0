#pragma once

namespace tallowbay {

// Agent mode: creates the application and its one AppDelegate and runs the event loop.
// Returns the process's exit status.
int runAgent(int argc, char** argv);

} // namespace tallowbay
