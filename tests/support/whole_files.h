#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// What a killed writer may leave behind: every file it replaces holds either its complete old
// content or its complete new content, and of its hidden working files (".name.tmp-<pid>-…",
// ".name.previous-<pid>-…") at most the ones of the last killed writer are left, because
// every write of a file first removes those of writers that have ended.
namespace tallowbay::test {

// Empty when the file at path exists and holds one of the contents in wanted; otherwise
// what is wrong with it (missing, or the bytes it holds).
QString oldOrNew(const QString& path, const QList<QByteArray>& wanted);
// The same with a rule for what counts as a complete content.
QString oldOrNew(const QString& path, const std::function<bool(const QByteArray&)>& isWhole);

// Empty when every hidden working file in folder (not below it) belongs to a process that has
// ended and no target file has more than one of a kind; otherwise what is wrong. Other hidden
// files are allowed only when named in others.
QString workingFilesProblem(const QString& folder, const QStringList& others = {});
// The hidden working files in folder, by name.
QStringList workingFiles(const QString& folder);

} // namespace tallowbay::test
