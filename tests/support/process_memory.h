#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace tallowbay::test {

// One place where a needle was found in another process's memory.
struct MemoryOccurrence {
    quint64 address = 0;  // of the needle's first byte
    qsizetype needle = 0; // index of the needle in the list searched for
    QByteArray mapping;   // the line of /proc/<pid>/maps of the region it lies in
};

// Where the needles occur in the memory of the process pid: every readable mapping of
// /proc/<pid>/maps read through /proc/<pid>/mem (the caller needs ptrace rights over it, as
// root or its parent), in the order of the mappings. Occurrences that span two mappings are
// not found. Nothing when the process's memory cannot be read at all (readable tells which).
QList<MemoryOccurrence> findInProcessMemory(qint64 pid, const QList<QByteArray>& needles,
                                            bool* readable = nullptr);

// How often the needles occur, all counted together, in the memory of the process pid (as
// findInProcessMemory). -1 when the process's memory cannot be read at all.
qsizetype occurrencesInProcessMemory(qint64 pid, const QList<QByteArray>& needles);

// size bytes of the memory of the process pid from address on; shorter (or empty) where
// they cannot be read.
QByteArray readProcessMemory(qint64 pid, quint64 address, qsizetype size);

} // namespace tallowbay::test
