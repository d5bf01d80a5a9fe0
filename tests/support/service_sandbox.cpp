/*
 * Builds a bundle in a temporary HOME whose interpreter is a recording script, and runs a real
 * AppDelegate over it. Tests steer the script through marker files: hold, stubborn and exit files
 * named after the service. Each start of the script appends one JSON line, which launches reads
 * back. The script derives the service name from the script file it is given, and serviceName must
 * yield the same word, or markers and records would miss each other.
 */
#include "support/service_sandbox.h"

#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace tallowbay::test {
namespace {

// The stand-in interpreter. "-I" keeps Debian's python from honouring the PYTHONHOME the
// agent sets for the bundled runtime; the environment is read from /proc so that nothing
// python adds at start-up (locale coercion) shows up in the record.
constexpr const char* interpreterScript = R"PY(#!/usr/bin/python3 -I
import json, os, sys, time
service = {"agent.py": "metrics", "mac_voice_worker.py": "worker"}.get(
    os.path.basename(sys.argv[1]) if len(sys.argv) > 1 else "", "unknown")
home = os.environ["HOME"]
with open("/proc/self/environ", "rb") as f:
    env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
fds = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass
record = {"argv": sys.argv[1:], "env": env, "cwd": os.getcwd(), "fds": fds}
if os.path.exists(os.path.join(home, "stubborn-" + service)):
    import signal, subprocess
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # also ignored by the child, across exec
    record["child"] = subprocess.Popen(["/bin/sleep", "1000"]).pid
os.makedirs(os.path.join(home, "records"), exist_ok=True)
with open(os.path.join(home, "records", service + ".jsonl"), "a") as f:
    f.write(json.dumps(record) + "\n")
os.write(1, ("out " + service + "\n").encode())
os.write(2, ("err " + service + "\n").encode())
while os.path.exists(os.path.join(home, "hold-" + service)):
    time.sleep(0.02)
try:
    with open(os.path.join(home, "exit-" + service)) as f:
        sys.exit(int(f.read()))
except FileNotFoundError:
    sys.exit(0)
)PY";

} // namespace

// The delegate is created last, once the bundle, its helpers and the session directory are in
// place.
ServiceSandbox::ServiceSandbox() {
    bundle_ = joinPath(home_.path(), QStringLiteral("Applications/Tallowbay.app"));
    const QString python = pythonURL(joinPath(bundle_, QStringLiteral("Contents/Resources")));
    writeFile(python, interpreterScript);
    QFile::setPermissions(python,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The hand-over copies the bundle's executable; this one is never run.
    const QString executable = joinPath(bundle_, QStringLiteral("Contents/MacOS/Tallowbay"));
    writeFile(executable, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(executable,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The network work of pairing and the update channel, and the unpacking, run in the
    // build's real helpers.
    const QString helper = fetchHelperOf(bundle_);
    // QFile::link() creates no folders, so the parent must exist before the links are made.
    makeDirectories(QFileInfo(helper).path());
    QFile::link(fetchHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR)), helper);
    QFile::link(unpackHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR)), unpackHelperOf(bundle_));
    // The scripts are only named on the command line; the stand-in never reads them.
    for (const Service service : allServices)
        writeFile(serviceScriptPath(resources(), service), "");
    makeDirectories(sessionDirectory());
    agent_ = std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processControl},
                                           builtConstants(), bundle_);
}

// The order matters: a held child would otherwise sit out its full 5 second wait. Once its marker
// is gone, the script notices within about 20 ms and exits. Only then is the delegate destroyed.
ServiceSandbox::~ServiceSandbox() {
    // Let held children end by themselves before the delegate goes.
    for (const Service service : allServices)
        release(service);
    for (auto& [name, process] : agent_->processes)
        process->waitForExit(5000);
    agent_.reset();
}

QString ServiceSandbox::resources() const {
    return joinPath(bundle_, QStringLiteral("Contents/Resources"));
}

QString ServiceSandbox::interpreter() const {
    return pythonURL(resources());
}

void ServiceSandbox::configure(Service service, const QJsonObject& configuration) {
    atomicJSON(configuration, configFilePath(configRoot(), service));
}

// The script looks for this marker after it has written its record and its output lines, so a held
// service already shows up in launches. Set it before the start; a service without it exits
// straight away.
void ServiceSandbox::hold(Service service) {
    writeFile(joinPath(home_.path(), QStringLiteral("hold-") + serviceName(service)), "");
}

// Removing a marker that is not there merely fails, which lets the destructor call this for
// services that were not held.
void ServiceSandbox::release(Service service) {
    QFile::remove(joinPath(home_.path(), QStringLiteral("hold-") + serviceName(service)));
}

// Looked at once, near the script's start, so it has no effect on a service already running. The
// script then ignores SIGTERM and starts a sleeping child that inherits this; the child's pid is
// in the record under "child".
void ServiceSandbox::makeStubborn(Service service) {
    writeFile(joinPath(home_.path(), QStringLiteral("stubborn-") + serviceName(service)), "");
}

// Read only when the script is about to end, so the code of a held service can still be changed
// before release. A code of 3 is stored as "3" and becomes the exit status; without the file the
// script exits with 0.
void ServiceSandbox::setExitCode(Service service, int code) {
    writeFile(joinPath(home_.path(), QStringLiteral("exit-") + serviceName(service)),
              QByteArray::number(code));
}

void ServiceSandbox::report(Service service, const QJsonObject& status) {
    writeFile(statusFilePath(service), QJsonDocument(status).toJson(QJsonDocument::Compact));
}

QList<QJsonObject> ServiceSandbox::launches(Service service) const {
    QList<QJsonObject> result;
    const QByteArray bytes =
        readFile(joinPath(home_.path(), QStringLiteral("records/") + serviceName(service) +
                                            QStringLiteral(".jsonl")));
    // Lines stand in the order of the starts. The final newline leaves an empty last piece, which
    // is skipped so that it does not count as a launch.
    for (const QByteArray& line : bytes.split('\n'))
        if (!line.isEmpty())
            result.append(QJsonDocument::fromJson(line).object());
    return result;
}

// False both while the service runs and when the delegate has no process for it, so a false result
// does not prove a start. find() is used because operator[] would add an entry to the delegate's
// map.
bool ServiceSandbox::exited(Service service) const {
    const auto it = agent_->processes.find(service);
    return it != agent_->processes.end() && !it->second->isRunning();
}

// Counts descriptors of this process, so a file opened twice counts twice. Both sides are compared
// as resolved paths; a path that does not exist resolves to an empty text and gives 0.
int openDescriptorsTo(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // System is needed for descriptors whose link text is no real path, such as pipes and sockets;
    // they are listed but match no file.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (!target.isEmpty() && QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++count;
    return count;
}

} // namespace tallowbay::test
