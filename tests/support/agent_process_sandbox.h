#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tallowbay::test {

// The real agent executable of the test bundle, run in a temporary HOME with its own private
// runtime directory (where the activation socket lives), the offscreen platform and no
// desktop session. The stand-in services record each start (argv, cwd, pid, environment)
// to HOME/records/<service>.json. Agents still running at the end are terminated, and
// killed when they do not leave; services recorded in this HOME are killed too.
class AgentProcessSandbox {
public:
    AgentProcessSandbox();
    ~AgentProcessSandbox();
    AgentProcessSandbox(const AgentProcessSandbox&) = delete;
    AgentProcessSandbox& operator=(const AgentProcessSandbox&) = delete;

    static QString bundle();
    static QString executable();
    static QString resources();

    QString home() const { return dir_.path(); }
    QString runtime() const;
    QString configRoot() const;
    QString supportDirectory() const;
    QString session() const;
    QString record(const QString& service) const;
    QString configFile(const QString& service) const;
    QString activationSocket() const;

    // Both configurations, as pairing would write them, plus the stand-ins' steering keys:
    // quick status, no metrics traffic, and a record of each start. extra is merged into
    // both.
    void configure(double workerTaskSeconds = 0, const QJsonObject& extra = {});

    // The environment an agent of this sandbox starts with; start() uses it unless given one.
    QProcessEnvironment environment() const;
    // Adds a variable to that environment (for example a tick trace, or the private session
    // bus of a test that talks to a real secret service).
    void setEnvironmentVariable(const QString& name, const QString& value);
    QProcess& start(const QStringList& arguments = {});
    QProcess& start(const QProcessEnvironment& environment, const QStringList& arguments = {},
                    const QString& workingDirectory = {});
    // Starts program (for example a shell that execs the agent in a changed setting) in the
    // agent's environment instead of the agent itself.
    QProcess& startThrough(const QString& program, const QStringList& arguments);

    // Ends every process of this user whose executable lies inside this sandbox's home
    // (agents the updater opened, updater copies): SIGTERM, then SIGKILL after a grace time.
    void stopEverythingInside(int graceMilliseconds = 20'000);

    // The pid of the service's last recorded start (0 when none).
    qint64 servicePid(const QString& service) const;
    // A status file written within the last 10 seconds.
    bool reports(const QString& service) const;
    // Both services report (the metrics service and the worker).
    bool bothReport() const;

    static void stop(QProcess& agent);

private:
    QProcess& launch(const QProcessEnvironment& environment, const QString& program,
                     const QStringList& arguments, const QString& workingDirectory);

    QTemporaryDir dir_;
    QProcessEnvironment added_;
    std::vector<std::unique_ptr<QProcess>> agents_;
};

QJsonObject readObject(const QString& path);

// Empty when no agent of this bundle identifier runs for this user; otherwise why a test of
// real agents cannot go on. The single-instance rule spans the whole user session: another
// agent running elsewhere would make every copy a test starts leave at once.
QString otherAgentRunning();
bool processAlive(qint64 pid);

} // namespace tallowbay::test
