/*
 * Searches another process's memory for byte strings, or reads a piece of it. The maps file tells
 * which address ranges exist, and the mem file is then read at those addresses.
 * occurrencesInProcessMemory uses the readable flag to tell "not found" (0) from "could not look"
 * (-1). The target is not stopped, so a result describes memory that may be changing meanwhile.
 */
#include "support/process_memory.h"

#include <QFile>
#include <QList>

#include <fcntl.h>
#include <unistd.h>

namespace tallowbay::test {
namespace {

int openMemory(qint64 pid) {
    return ::open(QStringLiteral("/proc/%1/mem").arg(pid).toLocal8Bit().constData(), O_RDONLY);
}

} // namespace

QList<MemoryOccurrence> findInProcessMemory(qint64 pid, const QList<QByteArray>& needles,
                                            bool* readable) {
    // Cleared first, so that the early returns below report an unreadable process.
    if (readable)
        *readable = false;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    // An empty needle would match at each position, so a list holding one is refused.
    if (needles.isEmpty() || needles.contains(QByteArray()) || !maps.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int memory = openMemory(pid);
    if (memory < 0)
        return {};
    if (readable)
        *readable = true;
    QList<MemoryOccurrence> found;
    QByteArray region;
    for (const QByteArray& line : lines) {
        // "start-end perms offset dev inode path"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields.at(1).startsWith('r'))
            continue;
        const QList<QByteArray> range = fields.at(0).split('-');
        // For "7f00a000-7f00c000" the bounds are hexadecimal and the region is 0x2000 = 8192
        // bytes. A missing bound becomes an empty text, which fails to convert.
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
        // The buffer is reused between regions. Limiting the view to got keeps a short read from
        // finding leftovers of an earlier region.
        const QByteArrayView seen(region.constData(), got);
        for (qsizetype index = 0; index < needles.size(); ++index) {
            const QByteArray& needle = needles.at(index);
            // Moving on by one byte counts overlapping matches too: "aa" occurs in "aaaa" at 0, 1
            // and 2.
            for (qsizetype at = seen.indexOf(needle); at >= 0; at = seen.indexOf(needle, at + 1))
                found.append({start + quint64(at), index, line.simplified()});
        }
    }
    ::close(memory);
    return found;
}

qsizetype occurrencesInProcessMemory(qint64 pid, const QList<QByteArray>& needles) {
    bool readable = false;
    const QList<MemoryOccurrence> found = findInProcessMemory(pid, needles, &readable);
    return readable ? found.size() : -1;
}

QByteArray readProcessMemory(qint64 pid, quint64 address, qsizetype size) {
    const int memory = openMemory(pid);
    if (memory < 0 || size <= 0)
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    const ssize_t got = ::pread(memory, bytes.data(), size_t(size), off_t(address));
    ::close(memory);
    // Cuts off the uninitialised rest after a short read; a failed read leaves an empty array.
    bytes.resize(got > 0 ? qsizetype(got) : 0);
    return bytes;
}

} // namespace tallowbay::test
