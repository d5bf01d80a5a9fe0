#include "platform/piped_program.h"

#include "platform/linux/program_spawn.h"
#include "platform/platform_error.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// How long start waits for the child to reach exec; see ChildProcess.
constexpr int launchWaitMilliseconds = 10'000;

struct Pipe {
    UniqueFd reader;
    UniqueFd writer;
};

Pipe makePipe(const QString& program) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PlatformError(launchFailure(program, errno).toStdString());
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

} // namespace

std::unique_ptr<PipedProgram> PipedProgram::start(const ProgramLaunch& launch) {
    Pipe input = makePipe(launch.program);
    Pipe output = makePipe(launch.program);
    // Our ends: writing to a program that ended must fail, not stop this process; reading must
    // never wait.
    if (::fcntl(output.reader.get(), F_SETFL, O_NONBLOCK) != 0)
        throw PlatformError(launchFailure(launch.program, errno).toStdString());
    const ExecPlan plan(launch);
    ChildSetup setup;
    setup.input = input.reader.get();
    setup.output = output.writer.get();
    setup.deathSignal = SIGKILL;
    setup.parent = ::getpid();
    const pid_t pid = spawnProgram(plan, setup, launch.program, launchWaitMilliseconds);
    return std::unique_ptr<PipedProgram>(
        new PipedProgram(pid, std::move(input.writer), std::move(output.reader)));
}

PipedProgram::~PipedProgram() {
    end();
}

void PipedProgram::sendAndClose(const QByteArray& bytes) {
    // MSG_NOSIGNAL applies to sockets only: a broken pipe is kept from raising SIGPIPE by
    // blocking it for this thread while writing, and dropping one that became pending.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    qsizetype written = 0;
    int error = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(input_.get(), bytes.constData() + written,
                                     static_cast<size_t>(bytes.size() - written));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            error = errno;
            break;
        }
        written += done;
    }
    if (error == EPIPE) {
        const timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    input_.reset();
    if (error != 0)
        throwSystemError(QStringLiteral("cannot write to"), QStringLiteral("the program"), error);
}

QByteArray PipedProgram::readAvailable(qsizetype maximum, bool& atEnd) {
    atEnd = false;
    QByteArray bytes(maximum, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(output_.get(), bytes.data(), static_cast<size_t>(maximum));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {};
        if (got < 0)
            throwSystemError(QStringLiteral("cannot read from"), QStringLiteral("the program"),
                             errno);
        atEnd = got == 0;
        bytes.truncate(got);
        return bytes;
    }
}

void PipedProgram::end() {
    if (ended_)
        return;
    ended_ = true;
    // The group is the program's own (its pid): everything it started goes with it.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    input_.reset();
    output_.reset();
}

} // namespace tallowbay
