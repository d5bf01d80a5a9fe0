// The provider connection test's process and the reading of its answer, apart from the
// window and the delegate.
#include "settings/provider_probe.h"

#include "core/paths.h"
#include "platform/contained_program.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tallowbay {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Past the bound the keeper has killed the worker with everything it started, which closes
// the pipe; this much more is given to that before the reader stops waiting for it.
constexpr auto endingGrace = std::chrono::seconds(5);

int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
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
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {ProviderTestRun::Outcome::notLaunched, {}};
    // Contained: at the bound, or when the agent leaves, the worker is killed with everything
    // it started, and so is whatever it left behind when it ends by itself.
    std::unique_ptr<ContainedProgram> worker;
    try {
        worker =
            ContainedProgram::start({command.executable, command.arguments,
                                     environmentEntries(command.environment), pipeEnds[1], bound});
    } catch (const std::exception&) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return {ProviderTestRun::Outcome::notLaunched, {}};
    }
    ::close(pipeEnds[1]); // the worker's copy is its standard output

    // Everything the worker writes is read before waiting for it, so that a long answer
    // never blocks it on a full pipe; past the limit it is read and dropped.
    const auto giveUp = SteadyClock::now() + bound + endingGrace;
    ProviderTestRun run{ProviderTestRun::Outcome::answered, {}};
    char buffer[16384];
    for (;;) {
        if (SteadyClock::now() >= giveUp) {
            worker->end();
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(giveUp));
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
    ::close(pipeEnds[0]);
    // Then the end, whose status is not looked at: only whether the worker ended by itself.
    if (worker->wait().ending != ContainedProgram::Ending::exited)
        run = {ProviderTestRun::Outcome::timedOut, {}};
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
