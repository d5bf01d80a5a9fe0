#pragma once

#include "support/agent_process_sandbox.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>

// The pieces of the end-to-end update runs: an agent installed in a temporary Applications
// folder, and what can be seen of it from the outside.
namespace tallowbay::test {

class StandInConsole;

// The stand-in console on the development origin, publishing the 2.4.5 bundle of this build;
// null (with the reason in why) when it cannot start or another agent runs.
std::unique_ptr<StandInConsole> consolePublishingNextVersion(QString* why);

// CFBundleShortVersionString of the bundle at path (empty when unreadable).
QString versionOf(const QString& bundle);

// The pid of the agent running from bundle (0: none).
qint64 agentRunningFrom(const QString& bundle);

// The running updater copy of this sandbox (0: none).
qint64 updaterRunningIn(const AgentProcessSandbox& box);

// Merges keys into the service's configuration file of the sandbox.
void steer(const AgentProcessSandbox& box, const QString& service, const QJsonObject& keys);

// How often the console answered a request for path.
int fetches(const StandInConsole& console, const QString& path);

// The 2.4.4 bundle installed in HOME/Applications, both services configured (with the
// stand-ins' steering keys in steering).
struct UpdateScenario {
    explicit UpdateScenario(const QJsonObject& steering = {});

    QProcess& startInstalled();
    QString previous() const; // where the updater keeps the bundle it replaced
    QString supportFile(const char* name) const;

    AgentProcessSandbox box;
    QString installed;
};

} // namespace tallowbay::test
