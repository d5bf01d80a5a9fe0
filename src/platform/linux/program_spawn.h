#pragma once

#include "platform/linux/c_string_list.h"
#include "platform/program_runner.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <sys/types.h>

namespace tallowbay {

// The program runner's shared steps: what a child does between fork and exec, and how the
// parent learns whether exec succeeded.

// Where a standard stream of the program goes: a descriptor of this process, or one of these.
inline constexpr int inheritedStream = -1; // the stream this process has
inline constexpr int nullDevice = -2;      // /dev/null

// Everything exec needs, prepared before the fork: the child only reads it.
class ExecPlan {
public:
    explicit ExecPlan(const ProgramLaunch& launch);
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;

    const char* path() const { return path_.constData(); }
    char** argv() const { return argvData_; }
    char** envp() const { return envpData_; }
    // nullptr: the working folder is inherited.
    const char* folder() const { return folder_.isEmpty() ? nullptr : folder_.constData(); }

private:
    QByteArray path_;
    QByteArray folder_;
    CStringList argv_;
    CStringList envp_;
    char** argvData_;
    char** envpData_;
};

// How the child sets itself up before exec.
struct ChildSetup {
    int input = inheritedStream;
    int output = inheritedStream;
    int error = inheritedStream;
    // Sent to the child when its parent (pid parent) dies; 0: none. A child that can no
    // longer be tied to that parent (it already died) does not start.
    int deathSignal = 0;
    pid_t parent = 0;
};

// The child's side, between fork and exec: a process group of its own, the death signal,
// default signal handling and an empty mask, the working folder, the three standard streams,
// every other descriptor closed at exec, then the program. A failure on the way is written to
// channel as an errno value (int), then the child ends with status 127. Only
// async-signal-safe calls: this runs in a forked copy of a multithreaded process.
[[noreturn]] void becomeProgram(const ExecPlan& plan, const ChildSetup& setup,
                                int channel) noexcept;

// Writes all bytes to fd, retrying on interruption; gives up silently on an error.
// Async-signal-safe.
void writeFully(int fd, const void* data, std::size_t size) noexcept;

// What a child on its way to exec reported through its close-on-exec channel.
enum class ExecReport { started, failed, undecided };
// Waits up to timeoutMs (-1: without limit) for the report; on failed, error holds the
// errno value the child sent.
ExecReport readExecReport(int channel, int timeoutMs, int& error);

// "cannot launch <program>: <the system's text for error>".
QString launchFailure(const QString& program, int error);

// Forks a child that becomes the program and returns its pid once exec succeeded, or after
// waitMs when the child is still on its way (it then counts as started). Throws PlatformError
// (launchFailure) when it cannot be started; the failed child is collected first.
pid_t spawnProgram(const ExecPlan& plan, const ChildSetup& setup, const QString& program,
                   int waitMs);

} // namespace tallowbay
