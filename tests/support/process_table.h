#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Finding live processes of this machine from outside, through /proc: which run a given
// executable, which run from inside a folder, which carry given arguments.
namespace tallowbay::test {

// Live processes whose executable is exactly file (compared canonically).
QList<qint64> processesRunning(const QString& file);

// Live processes other than this one whose executable lies inside folder.
QList<qint64> processesRunningFrom(const QString& folder);

// Processes whose command line holds every one of parts as a whole argument.
QList<qint64> processesWithArguments(const QStringList& parts);

} // namespace tallowbay::test
