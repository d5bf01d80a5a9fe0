/*
 * Reports the room left on a file system and estimates what a copied tree would take, rounding
 * each regular file up to whole blocks; a failed status call throws.
 */
#include "platform/disk_space.h"

#include "platform/platform_error.h"

#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tallowbay {
namespace {

struct stat statusOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        throwSystemError(QStringLiteral("cannot read the status of"), path, errno);
    return status;
}

qint64 blocksFor(const struct stat& status, qint64 blockBytes) {
    if (!S_ISREG(status.st_mode))
        return blockBytes;
    // 5000 bytes in 4096-byte blocks: 9095 / 4096 = 2, so 8192; an empty file takes 0.
    const qint64 size = static_cast<qint64>(status.st_size);
    return (size + blockBytes - 1) / blockBytes * blockBytes;
}

} // namespace

FileSystemRoom roomAt(const QString& path) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        throwSystemError(QStringLiteral("cannot read the free space of"), path, errno);
    // f_bavail counts in f_frsize units; f_bsize stands in when that is 0.
    const auto unit = static_cast<qint64>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    return {static_cast<qint64>(fs.f_bavail) * unit, unit};
}

bool onSameFileSystem(const QString& first, const QString& second) {
    return statusOf(first).st_dev == statusOf(second).st_dev;
}

qint64 copiedTreeBytes(const QString& path, qint64 blockBytes) {
    // Zero would break the division in blocksFor; a unit of 1 counts file sizes to the byte.
    const qint64 unit = blockBytes > 0 ? blockBytes : 1;
    const struct stat top = statusOf(path);
    qint64 total = blocksFor(top, unit);
    if (!S_ISDIR(top.st_mode))
        return total;
    // Links to folders are not entered, as FollowSymlinks is not set; each counts as one block.
    QDirIterator entries(path,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext())
        total += blocksFor(statusOf(entries.next()), unit);
    return total;
}

} // namespace tallowbay
