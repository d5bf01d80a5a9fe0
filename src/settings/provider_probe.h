#pragma once

#include "core/launch_environment.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace tallowbay {

class AppDelegate;

// The longest a connection test may take. The worker's test mode only reads the provider's
// model list and normally answers within seconds; a worker that hangs (a stalled network, a
// provider that never answers) is ended after this time and the test reports the general
// failure, so that the test button comes back.
inline constexpr std::chrono::milliseconds providerTestBound = std::chrono::seconds(120);

// The most standard output a test keeps: the answer is one small JSON object, and a worker
// that writes more is not answering.
inline constexpr qsizetype providerTestOutputLimit = 1024 * 1024;

// The worker script in its test mode: the interpreter of the Resources directory with the
// worker script, "--config" and the configuration file, "--test-provider"; the environment
// is the child's whole environment.
struct ProviderTestCommand {
    QString executable;
    QStringList arguments;
    Environment environment;
};
ProviderTestCommand providerTestCommand(const QString& resources, const QString& configurationFile,
                                        const Environment& environment);

// What running the test process gave.
struct ProviderTestRun {
    enum class Outcome {
        answered,       // it ran and ended; output holds the whole of its standard output
        notLaunched,    // it could not be started
        timedOut,       // it was still running (or holding its output open) at the bound
        unusableOutput, // its output was larger than the limit, or could not be read
    };
    Outcome outcome = Outcome::notLaunched;
    QByteArray output;
};

// Runs the command to its end, blocking the calling thread: standard output read through a
// pipe until end of file, standard error to the null device, standard input and working
// directory inherited, no other descriptor of this process. The worker is contained: at the
// bound, or when the agent ends its programs because it leaves, it is killed with everything
// it started (timedOut), and whatever it leaves behind when it ends by itself goes too. Every
// path closes what it opened and collects the child. Safe to call from any thread.
ProviderTestRun runProviderTestProcess(const ProviderTestCommand& command,
                                       std::chrono::milliseconds bound);

// The note line's text for a test's outcome: the success text when the output is a JSON
// object whose "ok" is the Boolean true; "连接验证失败：" followed by its "error" text (or
// "unknown_error") for any other object; the general failure text for everything else.
QString providerTestMessage(const QByteArray& output);
QString providerTestMessage(const ProviderTestRun& run);

// "正在验证 DeepSeek 密钥和所选模型，不播放声音…"
QString providerTestProgressText();
QString providerTestSuccessText();
// "连接验证失败，请检查网络、密钥和模型。"
QString providerTestGeneralFailureText();

// The connection test as the test button runs it, with the given bound on the worker: saves
// first (and stops when that fails), builds the environment on this thread, disables the
// button, shows the progress text and starts the worker in the background; the outcome and
// the button come back on this thread. Returns once the background work has begun.
void startProviderTest(AppDelegate& agent, std::chrono::milliseconds bound);

} // namespace tallowbay
