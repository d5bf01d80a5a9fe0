// The provider connection test's process and the reading of its answer, apart from the
// window and the delegate.
#include "settings/provider_test.h"

#include "core/paths.h"
#include "platform/linux/c_string_list.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tallowbay {
namespace {

using SteadyClock = std::chrono::steady_clock;

int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Starts the command with standard output on outputEnd and standard error on the null
// device, leading a process group of its own, with default signal handling and no blocked
// signal. Returns the child's id, or -1 when it could not be started.
pid_t spawnTest(const ProviderTestCommand& command, int outputEnd) {
    CStringList argv(command.executable, command.arguments);
    CStringList envp;
    for (auto it = command.environment.cbegin(); it != command.environment.cend(); ++it)
        envp.add((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing of this process beyond standard input reaches the worker, whether or not its
    // opener asked for close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(command.executable);
    pid_t pid = -1;
    // glibc reports a failed exec (missing, not executable) as the result of the spawn.
    const int spawned =
        ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

} // namespace

ProviderTestCommand providerTestCommand(const QString& resources, const QString& configurationFile,
                                        const Environment& environment) {
    return {pythonURL(resources),
            {serviceScriptPath(resources, QStringLiteral("worker")), QStringLiteral("--config"),
             configurationFile, QStringLiteral("--test-provider")},
            environment};
}

ProviderTestRun runProviderTestProcess(const ProviderTestCommand& command,
                                       std::chrono::milliseconds bound) {
    const auto deadline = SteadyClock::now() + bound;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {ProviderTestRun::Outcome::notLaunched, {}};
    const pid_t pid = spawnTest(command, pipeEnds[1]);
    ::close(pipeEnds[1]); // the child's copy is its standard output
    if (pid < 0) {
        ::close(pipeEnds[0]);
        return {ProviderTestRun::Outcome::notLaunched, {}};
    }

    // Everything the worker writes is read before waiting for it, so that a long answer
    // never blocks it on a full pipe; past the limit it is read and dropped.
    ProviderTestRun run{ProviderTestRun::Outcome::answered, {}};
    bool late = false;
    char buffer[16384];
    for (;;) {
        if (SteadyClock::now() >= deadline) {
            late = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            run.outcome = ProviderTestRun::Outcome::unusableOutput;
            break;
        }
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            run.outcome = ProviderTestRun::Outcome::unusableOutput;
            break;
        }
        if (run.outcome != ProviderTestRun::Outcome::answered)
            continue;
        if (run.output.size() + got > providerTestOutputLimit) {
            run.outcome = ProviderTestRun::Outcome::unusableOutput;
            run.output.clear();
            continue;
        }
        run.output.append(buffer, got);
    }

    // Then the exit, within what is left of the bound; its status is not looked at.
    int status = 0;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (!late) {
            const pid_t result = ::waitpid(pid, &status, WNOHANG);
            if (result == pid || (result < 0 && errno != EINTR))
                break;
            late = SteadyClock::now() >= deadline;
        }
        if (late) {
            // The whole group, before the leader is collected: whatever the worker started
            // and that still holds the pipe goes with it.
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            run = {ProviderTestRun::Outcome::timedOut, {}};
            break;
        }
        std::this_thread::sleep_for(
            std::min(pause, std::chrono::milliseconds(millisecondsUntil(deadline) + 1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(pipeEnds[0]);
    return run;
}

QString providerTestProgressText() {
    return QStringLiteral("正在验证 DeepSeek 密钥和所选模型，不播放声音…");
}

QString providerTestSuccessText() {
    return QStringLiteral("DeepSeek 密钥和模型验证成功。可在圆屏单击 BOOT 开始录音，再次单击发送；"
                          "识别与朗读会在实际对话时验证。");
}

QString providerTestGeneralFailureText() {
    return QStringLiteral("连接验证失败，请检查网络、密钥和模型。");
}

QString providerTestMessage(const QByteArray& output) {
    // Qt's parser refuses a bare number, text, Boolean or null at the top level, and any text
    // before or after the one JSON value.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return providerTestGeneralFailureText();
    const QJsonObject answer = document.object();
    const QJsonValue ok = answer.value(QLatin1String("ok"));
    if (ok.isBool() && ok.toBool())
        return providerTestSuccessText();
    const QJsonValue reason = answer.value(QLatin1String("error"));
    return QStringLiteral("连接验证失败：") +
           (reason.isString() ? reason.toString() : QStringLiteral("unknown_error"));
}

QString providerTestMessage(const ProviderTestRun& run) {
    return run.outcome == ProviderTestRun::Outcome::answered ? providerTestMessage(run.output)
                                                             : providerTestGeneralFailureText();
}

} // namespace tallowbay
