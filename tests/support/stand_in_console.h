#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tallowbay::test {

// The stand-in web console (devkit/console/console.py, run by Debian's /usr/bin/python3) for a
// test: a temporary data folder of its own and the shared development CA folder
// devkit/state/console, whose ca.pem development builds trust. Port 8443 is the development
// origin's; 0 picks a free port. The console's output goes to console.log beside the data
// folder. It is stopped when this object goes away.
class StandInConsole {
public:
    explicit StandInConsole(int port = 8443);
    ~StandInConsole();
    StandInConsole(const StandInConsole&) = delete;
    StandInConsole& operator=(const StandInConsole&) = delete;

    // From the next start on, the console records every session cookie value it issues
    // (issuedSessions), for tests that look for it where it must not be.
    void recordSessions() { recordSessions_ = true; }

    // Starts the console and waits (bounded) until it listens; false with a warning that
    // holds the console's output when it does not.
    bool start();

    int port() const { return port_; }
    QString origin() const;
    QString dataDirectory() const;
    QString caFile() const;
    QString output() const;

    // Runs devkit/release/make_release.py on bundle into releases/, announcing the origin's
    // URL; version overrides the bundle's own, options are more of the tool's options (a
    // phase, or "--delta-from" and an earlier archive, for example). False with a warning when
    // the tool fails.
    bool publish(const QString& bundle, const QString& version = {},
                 const QStringList& options = {});
    // releases/latest.json as published.
    QByteArray manifestBytes() const;

    // Sets or clears the fault rule of a request path in faults.json (replaced atomically; the
    // console reads it for every request). See devkit/console/README.md for the rules.
    bool setFault(const QString& path, const QJsonObject& rule);
    bool clearFaults();

    // The lines of requests.log, oldest first: method, path, status, bytes, at.
    QList<QJsonObject> requests() const;

    // The admin password the console made at its first start (data/admin-password). Tests
    // type it into the agent's password field; they never print it.
    QString adminPassword() const;
    // The write tokens the console issued, oldest first: pairing, at, write_token_sha256.
    QList<QJsonObject> issuedWriteTokens() const;
    // The metrics reports the console accepted, oldest first: at, pairing,
    // write_token_sha256, report.
    QList<QJsonObject> metricsReports() const;
    // The session cookie values issued while recording, oldest first.
    QList<QByteArray> issuedSessions() const;

private:
    bool writeFaults(const QJsonObject& faults);

    int port_;
    bool recordSessions_ = false;
    QTemporaryDir dir_;
    QProcess process_;
};

} // namespace tallowbay::test
