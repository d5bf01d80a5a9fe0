#include "platform/linux/linux_process_control.h"

#include "core/update_error.h"
#include "platform/bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <limits>
#include <vector>

extern char** environ;

namespace tallowbay {

qint64 LinuxProcessControl::ownPid() const { return ::getpid(); }

bool LinuxProcessControl::isAlive(qint64 pid) const {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false; // 0 and negative ids name process groups, never one process
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

QList<qint64> LinuxProcessControl::runningCopies(const QString& bundleIdentifier) const {
    // A running copy is a process of this user whose executable lies directly in
    // <bundle>.app/Contents/MacOS/ of a bundle with this identifier.
    QList<qint64> pids;
    const uid_t uid = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray procDir = "/proc/" + entry.toLatin1();
        struct stat st {};
        if (::stat(procDir.constData(), &st) != 0 || st.st_uid != uid)
            continue;
        QString exe = QFileInfo(QString::fromLatin1(procDir + "/exe")).symLinkTarget();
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
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable));
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the child outlives this process and its terminal or process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, storage.front().constData(), &actions, &attributes,
                                     argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        throw PlatformError(("cannot launch " + executable + ": " +
                             QString::fromLocal8Bit(std::strerror(result)))
                                .toStdString());
}

void LinuxProcessControl::sleep(double seconds) {
    if (seconds <= 0)
        return;
    timespec left{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace tallowbay
