#include "support/tls_mappings.h"

#include <QFile>

namespace tallowbay::test {

QStringList tlsMappings(qint64 pid) {
    QFile maps(pid == 0 ? QStringLiteral("/proc/self/maps")
                        : QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(slash));
        if ((path.contains(QLatin1String("/libssl.so")) || path.contains(QLatin1String("/tls/"))) &&
            !found.contains(path))
            found.append(path);
    }
    return found;
}

} // namespace tallowbay::test
