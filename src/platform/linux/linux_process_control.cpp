#include "platform/linux/linux_process_control.h"

#include "platform/bundle.h"
#include "platform/linux/runtime_folder.h"
#include "platform/platform_error.h"
#include "platform/program_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallowbay {

namespace {

// The process ids of this user's processes, in the order /proc lists them.
QList<pid_t> userProcesses() {
    QList<pid_t> pids;
    const uid_t uid = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        struct stat st {};
        if (::stat(("/proc/" + entry.toLatin1()).constData(), &st) == 0 && st.st_uid == uid)
            pids.append(pid);
    }
    return pids;
}

// The NUL-separated strings of a /proc file of a process (cmdline, environ); empty when it
// cannot be read (the process ended, or is not ours).
QList<QByteArray> procStrings(pid_t pid, const char* file) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    QByteArray bytes = f.readAll();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return bytes.isEmpty() ? QList<QByteArray>() : bytes.split('\0');
}

} // namespace

LinuxProcessControl::~LinuxProcessControl() = default;

void LinuxProcessControl::releaseInstance() {
    instanceLock_.reset();
}

bool LinuxProcessControl::tryHoldLock(const QString& lockPath) {
    // close-on-exec: a program this process starts (the new agent) must not keep the lock
    // alive after this process has gone.
    const QByteArray path = QFile::encodeName(lockPath);
    UniqueFd fd;
    do {
        fd.reset(
            ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    } while (!fd && errno == EINTR);
    if (!fd)
        throwSystemError(QStringLiteral("cannot open"), lockPath, errno);
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        throwSystemError(QStringLiteral("cannot lock"), lockPath, errno);
    }
    heldLocks_.push_back(std::move(fd));
    return true;
}

bool LinuxProcessControl::lockHeld(const QString& lockPath) const {
    UniqueFd fd;
    do {
        fd.reset(::open(QFile::encodeName(lockPath).constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd)
        return false;
    // A shared lock is refused exactly while someone holds the exclusive one; it is dropped
    // again at once with the descriptor.
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked != 0 && errno == EWOULDBLOCK;
}

std::optional<QString> LinuxProcessControl::instanceLockPath(const QString& bundleIdentifier) {
    const std::optional<QString> folder = userRuntimeFolder(bundleIdentifier);
    if (!folder)
        return std::nullopt;
    return QDir(*folder).filePath(bundleIdentifier + QLatin1Char('.') +
                                  QString::number(::getuid()) + QStringLiteral(".lock"));
}

ProcessControl::InstanceClaim LinuxProcessControl::claimInstance(const QString& bundleIdentifier) {
    if (instanceLock_)
        return InstanceClaim::claimed;
    // An exclusive lock on a file of this user: the kernel grants it to exactly one process
    // and releases it when that process ends, however it ends. The descriptor is
    // close-on-exec, so no service or other child ever holds the lock. Without a private
    // folder to put it in there is no lock another user could not take first.
    const std::optional<QString> lockPath = instanceLockPath(bundleIdentifier);
    if (!lockPath)
        return InstanceClaim::unavailable;
    const QByteArray path = QFile::encodeName(*lockPath);
    UniqueFd fd;
    do {
        fd.reset(
            ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    } while (!fd && errno == EINTR);
    if (!fd)
        return InstanceClaim::unavailable;
    struct stat st {};
    // Only a regular file of this user counts: one that someone else placed there could be
    // held by them for ever.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return InstanceClaim::unavailable;
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        instanceLock_ = std::move(fd);
        return InstanceClaim::claimed;
    }
    return errno == EWOULDBLOCK ? InstanceClaim::heldElsewhere : InstanceClaim::unavailable;
}

QList<qint64> LinuxProcessControl::processesMatching(const QStringList& argumentsTail,
                                                     const QString& environmentEntry) const {
    QList<QByteArray> tail;
    for (const QString& argument : argumentsTail)
        tail.append(argument.toLocal8Bit());
    const QByteArray entry = environmentEntry.toLocal8Bit();
    QList<qint64> found;
    const pid_t own = ::getpid();
    for (const pid_t pid : userProcesses()) {
        if (pid == own)
            continue;
        const QList<QByteArray> arguments = procStrings(pid, "cmdline");
        if (arguments.size() < tail.size() || arguments.mid(arguments.size() - tail.size()) != tail)
            continue;
        if (procStrings(pid, "environ").contains(entry) && isAlive(pid))
            found.append(pid);
    }
    return found;
}

qint64 LinuxProcessControl::ownPid() const {
    return ::getpid();
}

bool LinuxProcessControl::isAlive(qint64 pid) const {
    if (pid < std::numeric_limits<pid_t>::min() || pid > std::numeric_limits<pid_t>::max())
        return false; // no process can have this id
    // The plain signal-0 probe, also for 0 and negative ids (a process group, or every
    // process): they answer as long as anything they name is there, so a caller waiting for
    // "the agent" to end keeps waiting instead of going ahead while it may still run.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    if (pid <= 0)
        return true;
    // A process that has exited but was not reaped yet (its parent is gone and PID 1 does not
    // reap, as in some containers) still answers signal 0; it has ended all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')'); // the command name may hold spaces and ")"
    if (close < 0 || close + 2 >= line.size())
        return true;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

QList<qint64> LinuxProcessControl::runningCopies(const QString& bundleIdentifier) const {
    // A running copy is a process of this user whose executable lies directly in
    // <bundle>.app/Contents/MacOS/ of a bundle with this identifier.
    QList<qint64> pids;
    for (const pid_t pid : userProcesses()) {
        QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (exe.isEmpty())
            continue;
        exe.remove(QLatin1String(" (deleted)"));
        const QString macos = QFileInfo(exe).path();
        const QString contents = QFileInfo(macos).path();
        const QString bundle = QFileInfo(contents).path();
        if (QFileInfo(macos).fileName() != QLatin1String("MacOS") ||
            QFileInfo(contents).fileName() != QLatin1String("Contents") ||
            !bundle.endsWith(QLatin1String(".app")))
            continue;
        const auto info = readBundle(bundle);
        if (info && info->identifier == bundleIdentifier)
            pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

void LinuxProcessControl::forceTerminate(qint64 pid) {
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void LinuxProcessControl::launchDetached(const QString& executable, const QStringList& arguments) {
    startDetached({executable, arguments, std::nullopt, {}});
}

void LinuxProcessControl::openApplication(const QString& bundlePath) {
    // The executable named by the bundle's Info.plist, which must be a plain file name
    // inside Contents/MacOS: a name with a path in it could start a program elsewhere.
    const auto info = readBundle(bundlePath);
    if (!info)
        throw RefusedContent(("no readable bundle at " + bundlePath).toStdString());
    const QString name = info->executableName;
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        throw RefusedContent(
            ("the bundle names an unusable executable: " + bundlePath).toStdString());
    const QString executable =
        QDir::cleanPath(bundlePath) + QStringLiteral("/Contents/MacOS/") + name;
    struct stat st {};
    if (::stat(QFile::encodeName(executable).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw RefusedContent(("the bundle's executable is missing: " + executable).toStdString());
    startDetached({executable, {}, std::nullopt, {}});
}

void LinuxProcessControl::sleep(double seconds) {
    if (seconds <= 0)
        return;
    timespec left{
        static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace tallowbay
