#include "platform/program_runner.h"

#include "platform/linux/program_keeper.h"
#include "platform/linux/program_spawn.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {
namespace {

// Past the deadline the keeper has killed the program with everything it started, which
// closes the output pipe; this much more is given to that before the reader stops waiting.
constexpr long long endingGraceMilliseconds = 5'000;

// The longest deadline counted: "no deadline" still makes a time the clock can hold.
constexpr long long longestDeadlineMilliseconds = 100LL * 365 * 24 * 3600 * 1000;

// The running keepers of this process. Never destroyed: threads that outlive the end of main
// may still pass through it.
struct Registry {
    std::mutex mutex;
    std::vector<pid_t> keepers;
    bool closed = false;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

bool readReport(int fd, KeeperReport& report) {
    char* bytes = reinterpret_cast<char*>(&report);
    size_t have = 0;
    while (have < sizeof report) {
        const ssize_t got = ::read(fd, bytes + have, sizeof report - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

// One contained run's keeper, seen from the thread that started it. Should that thread die
// with this process, the keeper cleans up all the same (it gets SIGTERM).
class Keeper {
public:
    // Starts the keeper and returns once the program runs. Throws PlatformError
    // (launchFailure) when it cannot be started, and once endAllPrograms has been called.
    static std::unique_ptr<Keeper> start(const ExecPlan& plan, const QString& program, int output,
                                         long long deadline) {
        const pid_t starter = ::getpid();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw PlatformError(launchFailure(program, errno).toStdString());
        UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        Registry& keepers = registry();
        pid_t keeper;
        int forkError = 0;
        {
            // Registered under the same lock as the fork: endAllPrograms never misses one.
            const std::lock_guard lock(keepers.mutex);
            if (keepers.closed)
                throw PlatformError((QStringLiteral("cannot launch ") + program +
                                     QStringLiteral(": the agent is leaving"))
                                        .toStdString());
            keeper = ::fork();
            if (keeper == 0)
                keepProgram(plan, output, deadline, starter, writer.get());
            forkError = errno;
            if (keeper > 0)
                keepers.keepers.push_back(keeper);
        }
        if (keeper < 0)
            throw PlatformError(launchFailure(program, forkError).toStdString());
        writer.reset();

        std::unique_ptr<Keeper> started(new Keeper(keeper, std::move(reader)));
        KeeperReport first;
        if (!readReport(started->reports_.get(), first)) {
            started->collect();
            throw PlatformError(launchFailure(program, ECHILD).toStdString());
        }
        if (first.kind != KeeperReport::started) {
            started->collect();
            throw PlatformError(launchFailure(program, first.value).toStdString());
        }
        return started;
    }

    // Blocks until the program and everything it started have ended and been collected.
    KeeperReport wait() {
        if (collected_)
            return result_;
        // A keeper that vanished without its last report was killed from outside; it took
        // its program along (the program dies with its keeper).
        if (!readReport(reports_.get(), result_) || result_.kind != KeeperReport::finished)
            result_ = {KeeperReport::finished, 0, KeeperReport::ended};
        collect();
        return result_;
    }

    // Asks for the end at once; wait() then returns within milliseconds.
    void end() {
        Registry& keepers = registry();
        const std::lock_guard lock(keepers.mutex);
        // Only while registered, so never a collected (and possibly reused) pid.
        if (!collected_)
            (void)::kill(keeper_, SIGTERM);
    }

    ~Keeper() {
        if (collected_)
            return;
        end();
        (void)wait();
    }
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

private:
    Keeper(pid_t keeper, UniqueFd reports) : keeper_(keeper), reports_(std::move(reports)) {}

    void collect() {
        {
            Registry& keepers = registry();
            const std::lock_guard lock(keepers.mutex);
            std::erase(keepers.keepers, keeper_);
            collected_ = true;
        }
        reports_.reset();
        int status = 0;
        while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t keeper_;
    UniqueFd reports_;
    bool collected_ = false;
    KeeperReport result_;
};

// What reading a run's standard output gave.
struct Capture {
    QByteArray output;
    bool tooLarge = false;
    bool gaveUp = false; // still open well past the deadline
    int readError = 0;
};

// Reads everything the program writes until the end of its output, so that a long answer
// never blocks it on a full pipe; past the bound the bytes are read and dropped.
Capture capture(int reader, qsizetype bound, long long giveUp) {
    Capture result;
    char buffer[16384];
    for (;;) {
        const long long left = giveUp - monotonicMilliseconds();
        if (left <= 0) {
            result.gaveUp = true;
            return result;
        }
        pollfd readable{reader, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min(left, 60'000LL)));
        if (ready < 0 && errno != EINTR) {
            result.readError = errno;
            return result;
        }
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got == 0)
            return result;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            result.readError = errno;
            return result;
        }
        if (result.tooLarge)
            continue;
        if (result.output.size() + got > bound) {
            result.tooLarge = true;
            result.output.clear();
            continue;
        }
        result.output.append(buffer, got);
    }
}

} // namespace

ProgramRun runProgram(const ProgramLaunch& launch, std::chrono::milliseconds deadline,
                      std::optional<qsizetype> outputBound) {
    ProgramRun run;
    UniqueFd reader;
    UniqueFd writer;
    if (outputBound) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            run.failure = launchFailure(launch.program, errno);
            return run;
        }
        reader.reset(ends[0]);
        writer.reset(ends[1]);
    }
    const ExecPlan plan(launch);
    const long long ends = monotonicMilliseconds() +
                           std::clamp<long long>(deadline.count(), 0, longestDeadlineMilliseconds);
    std::unique_ptr<Keeper> keeper;
    try {
        keeper = Keeper::start(plan, launch.program, writer ? writer.get() : nullDevice, ends);
    } catch (const PlatformError& error) {
        run.failure = QString::fromStdString(error.what());
        return run;
    }
    writer.reset(); // the program's copy is its standard output

    Capture captured;
    if (reader) {
        captured = capture(reader.get(), *outputBound, ends + endingGraceMilliseconds);
        reader.reset();
        if (captured.gaveUp || captured.readError != 0)
            keeper->end();
    }
    const KeeperReport result = keeper->wait();
    if (captured.readError != 0)
        throw PlatformError(("cannot read the output of " + launch.program + ": " +
                             QString::fromLocal8Bit(std::strerror(captured.readError)))
                                .toStdString());
    if (result.ending == KeeperReport::deadline || captured.gaveUp) {
        run.outcome = ProgramRun::Outcome::deadlinePassed;
    } else if (result.ending == KeeperReport::ended) {
        run.outcome = ProgramRun::Outcome::ended;
    } else if (captured.tooLarge) {
        run.outcome = ProgramRun::Outcome::outputTooLarge;
    } else {
        run.outcome = ProgramRun::Outcome::exited;
        run.exitStatus = WIFEXITED(result.value) ? WEXITSTATUS(result.value) : -1;
        run.output = std::move(captured.output);
    }
    return run;
}

void endAllPrograms() {
    Registry& keepers = registry();
    const std::lock_guard lock(keepers.mutex);
    keepers.closed = true;
    for (const pid_t keeper : keepers.keepers)
        (void)::kill(keeper, SIGTERM);
}

void startDetached(const ProgramLaunch& launch) {
    // A first child opens a new session and forks the program, then ends at once and is
    // collected here. The program is thus re-parented (to init or the nearest subreaper) and
    // never lingers as an unreaped child of this process: a zombie would keep answering the
    // liveness probe. A failure to start travels back through the close-on-exec channel,
    // which otherwise reaches end of file when exec succeeds.
    const ExecPlan plan(launch);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PlatformError(launchFailure(launch.program, errno).toStdString());
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const pid_t first = ::fork();
    if (first < 0)
        throw PlatformError(launchFailure(launch.program, errno).toStdString());
    if (first == 0) {
        const auto fail = [&writer](int error) {
            writeFully(writer.get(), &error, sizeof error);
            ::_exit(1);
        };
        // Its own session: the program outlives this process and its terminal.
        if (::setsid() < 0)
            fail(errno);
        const pid_t program = ::_Fork();
        if (program < 0)
            fail(errno);
        if (program == 0)
            becomeProgram(plan, {nullDevice, nullDevice, nullDevice, 0, 0}, writer.get());
        ::_exit(0);
    }
    writer.reset();
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    if (readExecReport(reader.get(), -1, error) == ExecReport::failed)
        throw PlatformError(launchFailure(launch.program, error).toStdString());
}

} // namespace tallowbay
