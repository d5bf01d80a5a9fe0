/*
 * Judges what a killed writer left on disk, reading it and changing nothing. The oldOrNew
 * overloads look at one file's bytes: the list form wraps its list in a predicate and hands over
 * to the other. The two functions for working files go by names alone, through one shared pattern
 * whose captures give target, kind and pid. Problems come back as text, and an empty string means
 * there is none.
 */
#include "support/whole_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <cerrno>
#include <signal.h>

namespace tallowbay::test {
namespace {

// ".a.json.tmp-412-x" captures "a.json", "tmp" and "412"; a name with nothing after the dash
// behind the pid does not match.
const QRegularExpression workingName(QStringLiteral(R"(^\.(.+)\.(tmp|previous)-(\d+)-.+$)"));

QString shown(const QByteArray& bytes) {
    return bytes.size() > 200 ? QString::fromUtf8(bytes.left(200)) + QStringLiteral("…")
                              : QString::fromUtf8(bytes);
}

bool hasEnded(qint64 pid) {
    // Signal 0 only tests for the process. One that may not be signalled gives EPERM and so counts
    // as live.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

QString oldOrNew(const QString& path, const QList<QByteArray>& wanted) {
    return oldOrNew(path, [&wanted](const QByteArray& bytes) { return wanted.contains(bytes); });
}

QString oldOrNew(const QString& path, const std::function<bool(const QByteArray&)>& isWhole) {
    QFile file(path);
    // isFile comes first, so a FIFO at path is not opened, which could block.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return path + QStringLiteral(" is missing");
    const QByteArray bytes = file.readAll();
    if (!isWhole(bytes))
        return path + QStringLiteral(" holds neither the old nor a new content: ") + shown(bytes);
    return {};
}

QStringList workingFiles(const QString& folder) {
    QStringList found;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot))
        if (workingName.match(name).hasMatch())
            found.append(name);
    return found;
}

QString workingFilesProblem(const QString& folder, const QStringList& others) {
    QMap<QString, int> perTarget;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot)) {
        if (!name.startsWith(QLatin1Char('.')) || others.contains(name))
            continue;
        const QRegularExpressionMatch match = workingName.match(name);
        if (!match.hasMatch())
            return QStringLiteral("a stray hidden file in %1: %2").arg(folder, name);
        if (!hasEnded(match.captured(3).toLongLong()))
            return QStringLiteral("a working file of a live process in %1: %2").arg(folder, name);
        // The kind is part of the key: one tmp and one previous of a.json pass, a second tmp does
        // not.
        const QString key = match.captured(1) + QLatin1Char(' ') + match.captured(2);
        if (++perTarget[key] > 1)
            return QStringLiteral("working files pile up in %1: %2")
                .arg(folder, workingFiles(folder).join(QStringLiteral(", ")));
    }
    return {};
}

} // namespace tallowbay::test
