#include "platform/linux/linux_process_control.h"

#include "platform/bundle.h"
#include "platform/linux/c_string_list.h"
#include "platform/linux/runtime_folder.h"
#include "platform/platform_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

LinuxProcessControl::~LinuxProcessControl() {
    if (instanceLock_ >= 0)
        ::close(instanceLock_);
    for (const int fd : heldLocks_)
        ::close(fd);
}

void LinuxProcessControl::releaseInstance() {
    if (instanceLock_ >= 0)
        ::close(instanceLock_);
    instanceLock_ = -1;
}

void LinuxProcessControl::holdLock(const QString& lockPath) {
    // close-on-exec: a program this process starts (the new agent) must not keep the lock
    // alive after this process has gone.
    const QByteArray path = QFile::encodeName(lockPath);
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throwSystemError(QStringLiteral("cannot open"), lockPath, errno);
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        throwSystemError(QStringLiteral("cannot lock"), lockPath, error);
    }
    heldLocks_.append(fd);
}

bool LinuxProcessControl::lockHeld(const QString& lockPath) const {
    int fd;
    do {
        fd = ::open(QFile::encodeName(lockPath).constData(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // A shared lock is refused exactly while someone holds the exclusive one; it is dropped
    // again at once with the descriptor.
    int locked;
    do {
        locked = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

QString LinuxProcessControl::instanceLockPath(const QString& bundleIdentifier) {
    return QDir(userRuntimeFolder())
        .filePath(bundleIdentifier + QLatin1Char('.') + QString::number(::getuid()) +
                  QStringLiteral(".lock"));
}

ProcessControl::InstanceClaim LinuxProcessControl::claimInstance(const QString& bundleIdentifier) {
    if (instanceLock_ >= 0)
        return InstanceClaim::claimed;
    // An exclusive lock on a file of this user: the kernel grants it to exactly one process
    // and releases it when that process ends, however it ends. The descriptor is
    // close-on-exec, so no service or other child ever holds the lock.
    const QByteArray path = QFile::encodeName(instanceLockPath(bundleIdentifier));
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return InstanceClaim::unavailable;
    struct stat st {};
    // Only a regular file of this user counts: one that someone else placed there could be
    // held by them for ever.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return InstanceClaim::unavailable;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        instanceLock_ = fd;
        return InstanceClaim::claimed;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? InstanceClaim::heldElsewhere : InstanceClaim::unavailable;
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

namespace {

// Tells the launching process why a child could not go on; async-signal-safe.
void reportFailure(int fd, int error) noexcept {
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

// Starts executable detached: a first child opens a new session and forks the program, then
// ends at once and is reaped here. The program is thus re-parented (to init or the nearest
// subreaper) and never lingers as an unreaped child of this process: a zombie would keep
// answering the liveness probe. Between fork and exec the children use only
// async-signal-safe calls; a failure to start travels back through a close-on-exec pipe,
// which otherwise just reaches end-of-file when exec succeeds.
void spawnDetached(const QString& executable, const QStringList& arguments) {
    CStringList argvList(executable, arguments);
    char** const argv = argvList.data();
    const char* const path = argv[0];
    char** const environment = environ;

    auto fail = [&](int error) {
        throw PlatformError(
            ("cannot launch " + executable + ": " + QString::fromLocal8Bit(std::strerror(error)))
                .toStdString());
    };

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        fail(errno);
    const pid_t first = ::fork();
    if (first < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        fail(error);
    }
    if (first == 0) {
        ::close(channel[0]);
        // Its own session: the program outlives this process and its terminal.
        if (::setsid() < 0) {
            reportFailure(channel[1], errno);
            ::_exit(1);
        }
        const pid_t program = ::fork();
        if (program < 0) {
            reportFailure(channel[1], errno);
            ::_exit(1);
        }
        if (program == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) {
                reportFailure(channel[1], errno);
                ::_exit(127);
            }
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
            // Default dispositions and an empty mask, whatever this process had set.
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            sigemptyset(&defaults.sa_mask);
            for (int signal = 1; signal < NSIG; ++signal)
                ::sigaction(signal, &defaults, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path, argv, environment);
            reportFailure(channel[1], errno);
            ::_exit(127);
        }
        ::_exit(0);
    }

    ::close(channel[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(channel[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    if (got == static_cast<ssize_t>(sizeof error))
        fail(error);
    if (got != 0)
        fail(EIO);
}

} // namespace

void LinuxProcessControl::launchDetached(const QString& executable, const QStringList& arguments) {
    spawnDetached(executable, arguments);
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
    spawnDetached(executable, {});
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
