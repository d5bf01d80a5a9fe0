#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tallowbay {

class SecretStore;

// An environment: variable name to value, names compared exactly.
using Environment = QMap<QString, QString>;

// The environment as "NAME=value" entries, the form a child process gets it in.
QStringList environmentEntries(const Environment& environment);

// The agent's own process environment.
Environment currentEnvironment();

// The environment of every interpreter run: inherited, cleaned of variables that could
// redirect the interpreter or leak keys, plus the interpreter settings and a fixed PATH.
Environment pythonEnv(const QString& resources, const Environment& inherited, const QString& home);
Environment pythonEnv(const QString& resources); // the agent's environment and home

// The provider whose key the worker gets: "chat_provider" when it is a string, else "openai".
QString chatProvider(const QJsonObject& configuration);

// pythonEnv plus at most one provider key variable, looked up in the key store under the
// bundle's keychainPrefix.
Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store, const QString& keychainPrefix);
Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store, const QString& keychainPrefix,
                              const Environment& inherited, const QString& home);

// Runs executable with arguments to completion, output discarded, stdin and working
// directory inherited. With an environment it is the child's whole environment. A launch
// failure throws PlatformError with the system's message; any non-zero exit status, or a
// death by signal, throws UpdateError::invalidApp.
void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment = std::nullopt);

// run with a deadline, contained: the child runs in a process group of its own, and nothing it
// starts outlives the run, not even what left the group (a daemon): once the child has ended,
// everything it started is killed. When it has not ended after the given time, it is killed
// with everything it started and UpdateError::unavailable is thrown; the same when the agent
// ends all its programs because it is leaving (then no new run starts either: PlatformError).
void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment, std::chrono::milliseconds deadline);

} // namespace tallowbay
