#pragma once

#include "platform/program_runner.h"
#include "platform/unique_fd.h"

#include <QByteArray>

#include <memory>

namespace tallowbay {

// A short-lived program that this process talks to over pipes (the fetch helper), started by
// the program runner's rules: a process group of its own, nothing of this process beyond the
// standard streams, killed should this process die first. Its standard input and output are
// pipes held here; its standard error is this process's. Destroying the object kills the
// whole group and collects the program, so nothing of it outlives its use.
class PipedProgram {
public:
    // Starts the program; returns once it runs it. Throws PlatformError ("cannot launch
    // <program>: <reason>") when it cannot be started.
    static std::unique_ptr<PipedProgram> start(const ProgramLaunch& launch);

    ~PipedProgram();
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    qint64 pid() const { return pid_; }

    // Writes bytes to the program's standard input and closes it. The bytes must fit a pipe's
    // buffer (a few KiB always do): the call never waits for the program to read them.
    // Throws PlatformError when the pipe fails (the program already ended, for one).
    void sendAndClose(const QByteArray& bytes);

    // The reading end of the program's standard output: non-blocking, for a notifier.
    int outputDescriptor() const { return output_.get(); }
    // Reads what is available now, at most maximum bytes: empty at end of output or when
    // nothing is there yet (atEnd tells which). Throws PlatformError on a read error.
    QByteArray readAvailable(qsizetype maximum, bool& atEnd);

    // Kills the program's whole group and collects the program. Only the first call does
    // anything.
    void end();

private:
    PipedProgram(qint64 pid, UniqueFd input, UniqueFd output)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

    qint64 pid_;
    UniqueFd input_;
    UniqueFd output_;
    bool ended_ = false;
};

} // namespace tallowbay
