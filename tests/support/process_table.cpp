/*
 * Filters the numeric entries of /proc by executable or by command line. The two executable
 * searches share liveProcessesWhere, which also asks processAlive; the argument search reads
 * cmdline directly and makes no such check. Results are snapshots: a process may end, or a new one
 * start, right after the listing.
 */
#include "support/process_table.h"

#include "support/agent_process_sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <functional>
#include <unistd.h>

namespace tallowbay::test {
namespace {

QList<qint64> processIds() {
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        // Entries such as "self" or "sys" are not numbers and drop out here.
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric)
            pids.append(pid);
    }
    return pids;
}

// The executable's path; an executable replaced or removed since still names its old path.
QString executableOf(qint64 pid) {
    // Empty when the link cannot be read, as for a process that has just ended.
    QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    exe.remove(QLatin1String(" (deleted)"));
    return exe;
}

QList<qint64> liveProcessesWhere(const std::function<bool(qint64)>& wanted) {
    QList<qint64> found;
    for (const qint64 pid : processIds()) {
        if (wanted(pid) && processAlive(pid))
            found.append(pid);
    }
    return found;
}

} // namespace

QList<qint64> processesRunning(const QString& file) {
    const QString wanted = QFileInfo(file).canonicalFilePath();
    // An empty path would equal the empty result of executableOf and so match processes whose link
    // is unreadable.
    if (wanted.isEmpty())
        return {};
    return liveProcessesWhere([&](qint64 pid) { return executableOf(pid) == wanted; });
}

QList<qint64> processesRunningFrom(const QString& folder) {
    // The closing slash keeps a folder "/tmp/app" from matching "/tmp/app-2/bin/tool".
    const QString inside = QDir(folder).canonicalPath() + QLatin1Char('/');
    const qint64 self = ::getpid();
    return liveProcessesWhere(
        [&](qint64 pid) { return pid != self && executableOf(pid).startsWith(inside); });
}

QList<qint64> processesWithArguments(const QStringList& parts) {
    QList<qint64> found;
    for (const qint64 pid : processIds()) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = file.readAll().split('\0');
        // An argument must match in full: "--apply" does not find "--apply-update". With empty
        // parts the test holds for any process whose cmdline opens.
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const QString& part) { return arguments.contains(part.toUtf8()); }))
            found.append(pid);
    }
    return found;
}

} // namespace tallowbay::test
