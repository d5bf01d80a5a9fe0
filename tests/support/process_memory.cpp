#include "support/process_memory.h"

#include <QFile>
#include <QList>

#include <fcntl.h>
#include <unistd.h>

namespace tallowbay::test {

qsizetype occurrencesInProcessMemory(qint64 pid, const QList<QByteArray>& needles) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (needles.isEmpty() || needles.contains(QByteArray()) || !maps.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int memory =
        ::open(QStringLiteral("/proc/%1/mem").arg(pid).toLocal8Bit().constData(), O_RDONLY);
    if (memory < 0)
        return -1;
    qsizetype count = 0;
    QByteArray region;
    for (const QByteArray& line : lines) {
        // "start-end perms offset dev inode path"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields.at(1).startsWith('r'))
            continue;
        const QList<QByteArray> range = fields.at(0).split('-');
        bool startOk = false;
        bool endOk = false;
        const quint64 start = range.value(0).toULongLong(&startOk, 16);
        const quint64 end = range.value(1).toULongLong(&endOk, 16);
        if (!startOk || !endOk || end <= start)
            continue;
        region.resize(qsizetype(end - start));
        const ssize_t got = ::pread(memory, region.data(), size_t(region.size()), off_t(start));
        if (got <= 0)
            continue; // [vvar] and the like cannot be read
        const QByteArrayView seen(region.constData(), got);
        for (const QByteArray& needle : needles) {
            for (qsizetype at = seen.indexOf(needle); at >= 0; at = seen.indexOf(needle, at + 1))
                ++count;
        }
    }
    ::close(memory);
    return count;
}

} // namespace tallowbay::test
