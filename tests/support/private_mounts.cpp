/*
 * Gives a test its own read-only, size-limited or FUSE mounts. The mounting functions first pass
 * through enterPrivateMountNamespace, and system call failures are turned into text by failure.
 * leaveFree measures a tmpfs and passes the new limit to resizeScratch; these two work on a mount
 * that already exists and do not enter the namespace themselves.
 */
#include "support/private_mounts.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace tallowbay::test {
namespace {

// Reads errno, so it must be called right after the failed system call, before anything else can
// change it.
QString failure(const char* what) {
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

QString enterPrivateMountNamespace() {
    // The static runs once per process and its outcome is kept, failure included. unshare() moves
    // only the calling thread, so make the first call and the later mounts from the same thread.
    static QString outcome = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return failure("cannot create a private mount namespace");
        // Nothing mounted from here on propagates back to the shared namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failure("cannot make the mounts private");
        return QString();
    }();
    return outcome;
}

QString mountReadOnly(const QString& directory) {
    if (QString reason = enterPrivateMountNamespace(); !reason.isEmpty())
        return reason;
    const QByteArray path = QFile::encodeName(directory);
    // A plain bind mount ignores the read-only flag, so it takes two steps: bind first, then
    // remount with the flag.
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
        return failure("cannot bind-mount");
    // MS_BIND limits the remount to this one mount point; the file system beneath stays writable
    // through its other paths.
    if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0) {
        // The text is made before the clean-up, since umount2() may overwrite errno. Detaching
        // then leaves no writable bind mount behind.
        const QString reason = failure("cannot remount read-only");
        ::umount2(path.constData(), MNT_DETACH);
        return reason;
    }
    return {};
}

QString mountScratch(const QString& directory, qint64 sizeBytes) {
    if (QString reason = enterPrivateMountNamespace(); !reason.isEmpty())
        return reason;
    const QByteArray path = QFile::encodeName(directory);
    // The default size gives "size=16777216,mode=0755". The mode replaces tmpfs's usual
    // world-writable root.
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0)
        return failure("cannot mount a tmpfs");
    return {};
}

QString resizeScratch(const QString& directory, qint64 sizeBytes) {
    const QByteArray path = QFile::encodeName(directory);
    const QByteArray options = "size=" + QByteArray::number(sizeBytes);
    // The kernel refuses a limit below what the tmpfs already holds.
    if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT, options.constData()) != 0)
        return failure("cannot resize the tmpfs");
    return {};
}

QString mountBindfs(const QString& source, const QString& directory) {
    if (QString reason = enterPrivateMountNamespace(); !reason.isEmpty())
        return reason;
    // bindfs forks its file system daemon into the background once the mount is in place;
    // both inherit this thread's mount namespace, so the mount is the test's alone.
    QProcess bindfs;
    bindfs.setProcessChannelMode(QProcess::MergedChannels);
    bindfs.start(QStringLiteral("bindfs"), {source, directory});
    if (!bindfs.waitForFinished(30'000))
        return QStringLiteral("bindfs did not start: %1").arg(bindfs.errorString());
    // After a crash the exit code means nothing, so the exit status is tested as well.
    if (bindfs.exitStatus() != QProcess::NormalExit || bindfs.exitCode() != 0)
        return QStringLiteral("bindfs refused: %1").arg(QString::fromLocal8Bit(bindfs.readAll()));
    return {};
}

QString leaveFree(const QString& directory, qint64 freeBytes) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(directory).constData(), &fs) != 0)
        return failure("cannot read the size of the tmpfs");
    // With 4096 blocks of 4096 bytes and 1024 of them free, used is 3072 * 4096 = 12582912; asking
    // for 8192 free bytes sets the limit to 12591104.
    const auto used = static_cast<qint64>((fs.f_blocks - fs.f_bfree) * fs.f_frsize);
    return resizeScratch(directory, used + freeBytes);
}

qint64 freeBytesAt(const QString& directory) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(directory).constData(), &fs) != 0)
        return -1;
    return static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
}

// MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
void unmount(const QString& directory) {
    ::umount2(QFile::encodeName(directory).constData(), MNT_DETACH);
}

} // namespace tallowbay::test
