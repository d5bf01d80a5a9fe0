#include "support/fifo.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay::test {

bool makeFifo(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    // mkfifo() fails on an existing path, hence the unlink before it.
    return ::mkfifo(name.constData(), 0600) == 0;
}

bool isFifo(const QString& path) {
    struct stat st {};
    // lstat() does not follow links, so a symbolic link to a FIFO does not count.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void releaseFifo(const QString& path) {
    // O_RDWR on a FIFO never blocks on Linux: it is reader and writer at once.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The brief open lets a reader blocked in its own open() continue.
    if (fd >= 0)
        ::close(fd);
}

bool placeFileStandIn(const QString& kind, const QString& path, const QByteArray& content,
                      int& writer) {
    writer = -1;
    if (kind == QLatin1String("missing"))
        return true;
    if (kind == QLatin1String("file")) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }
    if (kind == QLatin1String("fifo")) {
        if (!makeFifo(path))
            return false;
        if (content.isEmpty())
            return true;
        // Stays open for the caller to close, since a pipe loses its buffered bytes once its last
        // descriptor closes.
        writer = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0 && ::write(writer, content.constData(), size_t(content.size())) ==
                                  ssize_t(content.size());
    }
    // An absolute path as kind becomes the target of a symbolic link at path.
    return kind.startsWith(QLatin1Char('/')) && QFile::link(kind, path);
}

} // namespace tallowbay::test
