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

// The agent's own process environment.
Environment currentEnvironment();

// The environment of every interpreter run: inherited, cleaned of variables that could
// redirect the interpreter or leak keys, plus the interpreter settings and a fixed PATH.
Environment pythonEnv(const QString& resources, const Environment& inherited, const QString& home);
Environment pythonEnv(const QString& resources); // the agent's environment and home

// The provider whose key the worker gets: "chat_provider" when it is a string, else "openai".
QString chatProvider(const QJsonObject& configuration);

// pythonEnv plus at most one provider key variable, looked up in the key store.
Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store);
Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store, const Environment& inherited,
                              const QString& home);

// Runs executable with arguments to completion, output discarded, stdin and working
// directory inherited. With an environment it is the child's whole environment. A launch
// failure throws PlatformError with the system's message; any non-zero exit status, or a
// death by signal, throws UpdateError::invalidApp.
void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment = std::nullopt);

// run with a deadline: the child runs in a process group of its own, and when it has not
// ended after the given time the whole group (the child and whatever it started) is killed
// and UpdateError::unavailable is thrown.
void run(const QString& executable, const QStringList& arguments,
         const std::optional<Environment>& environment, std::chrono::milliseconds deadline);

} // namespace tallowbay
