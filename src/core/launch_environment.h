#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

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

} // namespace tallowbay
