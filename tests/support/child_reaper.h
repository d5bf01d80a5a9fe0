#pragma once

#include <QString>
#include <QStringList>

// Tests that let detached programs end need someone to reap them: an ended process that
// nobody waits for stays a zombie and keeps answering a signal-0 probe. Not every init
// process reaps adopted orphans (the one of this build sandbox does not), so such tests make
// themselves the reaper of their orphaned descendants and collect them while they wait.
namespace tallowbay::test {

// Orphaned descendants of this process are re-parented to it (PR_SET_CHILD_SUBREAPER).
// Returns false when the system refuses.
bool becomeSubreaper();

// Collects every child of this process that has ended, without blocking.
void reapEndedChildren();

struct ReapingRun {
    bool finished = false; // false: killed after the time limit, or ended by a signal
    int exitCode = -1;
    qint64 elapsedMs = 0; // from the start to the end of the program
};

// Runs program (argv[0] = program) with the inherited environment and output, waits up to
// timeoutMs for it, and reaps every other child that ends meanwhile.
ReapingRun runReaping(const QString& program, const QStringList& arguments, int timeoutMs);

} // namespace tallowbay::test
