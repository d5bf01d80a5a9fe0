#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace tallowbay::test {

// How often the needles occur, all counted together, in the memory of the process pid: every
// readable mapping of /proc/<pid>/maps read through /proc/<pid>/mem (the caller needs ptrace
// rights over it, as root or its parent). Occurrences that span two mappings are not counted.
// -1 when the process's memory cannot be read at all.
qsizetype occurrencesInProcessMemory(qint64 pid, const QList<QByteArray>& needles);

} // namespace tallowbay::test
