// The provider connection test's process and the reading of its answer, apart from the
// window and the delegate.
#include "settings/provider_probe.h"

#include "core/paths.h"
#include "platform/platform_error.h"
#include "platform/program_runner.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tallowbay {

ProviderTestCommand providerTestCommand(const QString& resources, const QString& configurationFile,
                                        const Environment& environment) {
    return {pythonURL(resources),
            {serviceScriptPath(resources, Service::worker), QStringLiteral("--config"),
             configurationFile, QStringLiteral("--test-provider")},
            environment};
}

namespace {

// The test's outcome for how the run of the worker went.
ProviderTestRun::Outcome providerTestOutcome(ProgramRun::Outcome outcome) {
    switch (outcome) {
    case ProgramRun::Outcome::exited:
        return ProviderTestRun::Outcome::answered;
    case ProgramRun::Outcome::couldNotStart:
        return ProviderTestRun::Outcome::notLaunched;
    case ProgramRun::Outcome::deadlinePassed:
    case ProgramRun::Outcome::ended:
        return ProviderTestRun::Outcome::timedOut;
    case ProgramRun::Outcome::outputTooLarge:
        return ProviderTestRun::Outcome::unusableOutput;
    }
    return ProviderTestRun::Outcome::unusableOutput;
}

} // namespace

ProviderTestRun runProviderTestProcess(const ProviderTestCommand& command,
                                       std::chrono::milliseconds bound) {
    // Contained: at the bound, or when the agent leaves, the worker is killed with everything
    // it started, and so is whatever it left behind when it ends by itself. Its exit status
    // is not looked at: only whether it ended by itself, and what it wrote.
    try {
        const ProgramRun run = runProgram(
            {command.executable, command.arguments, environmentEntries(command.environment), {}},
            bound, providerTestOutputLimit);
        const ProviderTestRun::Outcome outcome = providerTestOutcome(run.outcome);
        return {outcome, outcome == ProviderTestRun::Outcome::answered ? run.output : QByteArray()};
    } catch (const PlatformError&) {
        // Its output could not be read.
        return {ProviderTestRun::Outcome::unusableOutput, {}};
    }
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
