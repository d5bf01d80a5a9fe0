/*
 * Runs the console script as a child process and afterwards talks to it through files. A start
 * launches it and learns its port from a ready file; publishing runs a second script that fills
 * releases/; fault rules go out through faults.json; the other readers parse what the console
 * leaves in its data folder. With port 0, the origin, and so publishing, which passes it on, means
 * something only after a successful start. Missing files read as empty, so a reader cannot tell
 * "nothing yet" from "no file".
 */
#include "support/stand_in_console.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSaveFile>

#include <csignal>
#include <sys/prctl.h>

namespace tallowbay::test {
namespace {

const QString python = QStringLiteral("/usr/bin/python3");
// Starting takes well under a second; the bound allows for a loaded machine creating the CA.
constexpr int startMilliseconds = 30'000;
constexpr int publishMilliseconds = 120'000;

QString source(const QString& relative) {
    return QStringLiteral(TALLOWBAY_SOURCE_DIR "/") + relative;
}

// Debian's interpreter must not pick up the settings of another Python found in the
// environment, nor leave bytecode in the source tree.
QProcessEnvironment pythonEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList names = environment.keys();
    for (const QString& name : names) {
        if (name.startsWith(QLatin1String("PYTHON")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    return environment;
}

// A missing or unreadable file gives empty bytes, which the callers' parsers turn into an empty
// object, an empty list or 0.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The objects of a file holding one JSON object a line.
QList<QJsonObject> jsonLines(const QString& path) {
    QList<QJsonObject> lines;
    const QList<QByteArray> raw = readAll(path).split('\n');
    for (const QByteArray& line : raw) {
        // The newline that ends the last record leaves an empty piece after the split:
        // "{…}\n{…}\n" gives three pieces and two objects. A non-empty line that does not parse
        // still counts, as an empty object.
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

} // namespace

StandInConsole::StandInConsole(int port) : port_(port) {}

// SIGTERM first, then SIGKILL if ten seconds were not enough. The last wait makes sure the child
// is gone before dir_ deletes the folder it writes to.
StandInConsole::~StandInConsole() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(10'000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

bool StandInConsole::start() {
    // A call while the console runs changes nothing, so recordSessions() takes effect only once a
    // new process is launched.
    if (process_.state() != QProcess::NotRunning)
        return true;
    const QString readyFile = dir_.filePath(QStringLiteral("ready"));
    // A ready file left by an earlier start would end the wait below at once, before the new
    // process listens.
    QFile::remove(readyFile);
    process_.setProcessEnvironment(pythonEnvironment());
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardInputFile(QProcess::nullDevice());
    // Output goes to a file, not a pipe, so the console cannot block on a full pipe while the test
    // is not reading. Appending keeps the text of earlier starts, and output() returns all of it.
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("console.log")), QIODevice::Append);
    // A test that crashes must not leave a console behind holding the port: the console is
    // sent SIGTERM when this process ends.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QStringList arguments{
        QStringLiteral("-B"),           source(QStringLiteral("devkit/console/console.py")),
        QStringLiteral("--port"),       QString::number(port_),
        QStringLiteral("--ca-dir"),     source(QStringLiteral("devkit/state/console")),
        QStringLiteral("--data"),       dataDirectory(),
        QStringLiteral("--ready-file"), readyFile};
    if (recordSessions_)
        arguments.append(QStringLiteral("--record-sessions"));
    process_.start(python, arguments);
    if (!process_.waitForStarted()) {
        qWarning("cannot run %s: %s", qPrintable(python), qPrintable(process_.errorString()));
        return false;
    }
    // Readiness is polled, with steps of at most 50 ms: the ready file appearing is success, while
    // an exit or the passed deadline is failure.
    const QDeadlineTimer deadline(startMilliseconds);
    while (!QFile::exists(readyFile)) {
        // Waiting for the end doubles as a short sleep that notices an early exit.
        if (process_.waitForFinished(50) || deadline.hasExpired()) {
            qWarning("the stand-in console did not start:\n%s", qPrintable(output()));
            return false;
        }
    }
    // Replaces a requested 0 with the port really taken. A later start then asks for that same
    // port, so an origin handed out earlier stays valid across a restart. Unreadable content
    // becomes 0, which is reported as failure.
    port_ = readAll(readyFile).trimmed().toInt();
    return port_ > 0;
}

QString StandInConsole::origin() const {
    return QStringLiteral("https://localhost:") + QString::number(port_);
}

QString StandInConsole::dataDirectory() const {
    return dir_.filePath(QStringLiteral("data"));
}

QString StandInConsole::caFile() const {
    return source(QStringLiteral("devkit/state/console/ca.pem"));
}

QString StandInConsole::output() const {
    return QString::fromUtf8(readAll(dir_.filePath(QStringLiteral("console.log"))));
}

// Blocks the calling thread while the tool runs, without processing its events. The console need
// not be running for the files to be written, but the origin passed on must already be final.
bool StandInConsole::publish(const QString& bundle, const QString& version,
                             const QStringList& options) {
    QStringList arguments{QStringLiteral("-B"),
                          source(QStringLiteral("devkit/release/make_release.py"))};
    arguments << QStringLiteral("--bundle") << bundle;
    arguments << QStringLiteral("--out") << dataDirectory() + QStringLiteral("/releases");
    arguments << QStringLiteral("--origin") << origin();
    // With no version given the option is left out altogether, rather than passed with an empty
    // value.
    if (!version.isEmpty())
        arguments << QStringLiteral("--version") << version;
    arguments << options;
    QProcess tool;
    tool.setProcessEnvironment(pythonEnvironment());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(python, arguments);
    const bool finished = tool.waitForFinished(publishMilliseconds);
    // All three checks are needed: the exit status and code say nothing about a tool that is still
    // running, and the code alone does not reveal a crash.
    if (finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    if (!finished)
        tool.kill();
    // The channels are merged, so this one read also holds what the tool wrote to standard error.
    qWarning("publishing %s failed:\n%s", qPrintable(bundle), tool.readAll().constData());
    return false;
}

QByteArray StandInConsole::manifestBytes() const {
    return readAll(dataDirectory() + QStringLiteral("/releases/latest.json"));
}

bool StandInConsole::setFault(const QString& path, const QJsonObject& rule) {
    const QString file = dataDirectory() + QStringLiteral("/faults.json");
    // Reads the current rules first so that those of other paths survive; a rule already set for
    // this path is replaced. Before the first rule the missing file parses as an empty object, so
    // no setup is needed.
    QJsonObject faults = QJsonDocument::fromJson(readAll(file)).object();
    faults.insert(path, rule);
    return writeFaults(faults);
}

// Writes an empty object instead of deleting the file.
bool StandInConsole::clearFaults() {
    return writeFaults({});
}

bool StandInConsole::writeFaults(const QJsonObject& faults) {
    // QSaveFile renames a complete file into place: the console never reads half a rule.
    QSaveFile file(dataDirectory() + QStringLiteral("/faults.json"));
    // The order matters: commit() runs only after a successful open and write, so a failure leaves
    // the previous rules in force.
    if (file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(faults).toJson()) >= 0 &&
        file.commit())
        return true;
    qWarning("cannot write faults.json: %s", qPrintable(file.errorString()));
    return false;
}

QList<QJsonObject> StandInConsole::requests() const {
    return jsonLines(dataDirectory() + QStringLiteral("/requests.log"));
}

// Trimmed because a closing newline in the file would otherwise become part of the password a test
// types.
QString StandInConsole::adminPassword() const {
    return QString::fromUtf8(readAll(dataDirectory() + QStringLiteral("/admin-password")))
        .trimmed();
}

QList<QJsonObject> StandInConsole::issuedWriteTokens() const {
    QList<QJsonObject> records;
    const QJsonArray issued =
        QJsonDocument::fromJson(readAll(dataDirectory() + QStringLiteral("/issued-tokens.json")))
            .object()
            .value(QLatin1String("write_tokens"))
            .toArray();
    // Keeps the file's order; an entry that is not an object comes out as an empty one.
    for (const QJsonValue& record : issued)
        records.append(record.toObject());
    return records;
}

QList<QByteArray> StandInConsole::issuedSessions() const {
    QList<QByteArray> sessions =
        readAll(dataDirectory() + QStringLiteral("/issued-sessions.txt")).split('\n');
    // Drops the empty piece after the closing newline: "a\nb\n" splits into "a", "b" and "", and
    // two values remain. A missing file gives an empty list in the same way.
    sessions.removeAll(QByteArray());
    return sessions;
}

QList<QJsonObject> StandInConsole::metricsReports() const {
    return jsonLines(dataDirectory() + QStringLiteral("/metrics-reports.log"));
}

} // namespace tallowbay::test
