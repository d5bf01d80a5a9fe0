#pragma once

#include "core/launch_environment.h"
#include "platform/program_runner.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tallowbay {

// Runs a program of a release (its check script, its self-test) to completion on the calling
// thread, through the platform's program runner: never on the main thread. Output discarded,
// standard input and working directory inherited; with an environment it is the child's whole
// environment. The run is contained: the child runs in a process group of its own, and
// nothing it starts outlives the run, not even what left the group (a daemon): once the child
// has ended, everything it started is killed.
//
// A launch failure throws PlatformError with the system's message (also once the agent has
// ended all its programs because it is leaving); any non-zero exit status, or a death by
// signal, throws UpdateError::invalidApp. When it has not ended after the deadline, it is
// killed with everything it started and UpdateError::unavailable is thrown; the same when the
// agent ends all its programs because it is leaving.
void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment = std::nullopt,
         std::chrono::milliseconds deadline = noDeadline);

} // namespace tallowbay
