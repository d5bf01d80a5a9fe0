/*
 * Reads a process's memory map from /proc and keeps the distinct file paths that match a few
 * library names; the two public functions differ only in whether QtNetwork counts.
 */
#include "support/tls_mappings.h"

#include <QFile>

namespace tallowbay::test {

namespace {

QStringList mappingsOf(qint64 pid, bool withQtNetwork) {
    QFile maps(pid == 0 ? QStringLiteral("/proc/self/maps")
                        : QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList found;
    // A placeholder entry instead of an empty list, so a test that expects no mappings fails when
    // the process is gone.
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        // Anonymous memory and entries such as [heap] have no path.
        if (slash < 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(slash));
        const bool wanted = path.contains(QLatin1String("/libssl.so")) ||
                            path.contains(QLatin1String("/tls/")) ||
                            (withQtNetwork && path.contains(QLatin1String("/libQt6Network.so")));
        // A library is mapped in several segments, each with its own line.
        if (wanted && !found.contains(path))
            found.append(path);
    }
    return found;
}

} // namespace

QStringList tlsMappings(qint64 pid) {
    return mappingsOf(pid, false);
}

QStringList networkMappings(qint64 pid) {
    return mappingsOf(pid, true);
}

} // namespace tallowbay::test
