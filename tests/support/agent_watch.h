#pragma once

#include <QList>
#include <QString>

// Watching a running agent from outside: the tick trace it writes when started with
// TALLOWBAY_TICK_TRACE (a start and an end line per supervision step, each with the monotonic
// clock in milliseconds), and how long its main thread takes to answer on the activation socket.
namespace tallowbay::test {

// The system's monotonic clock in milliseconds, the clock of the trace.
qint64 monotonicMs();

// When the steps noted in the trace file started, oldest first (empty when there is none).
QList<qint64> tickTimes(const QString& trace);
// How many steps the trace file shows as ended: waiting for it to grow by n waits for n more
// whole steps, however slowly they come.
int ticksEnded(const QString& trace);

// Within [from, to]: how many steps ran, and the longest stretch without one (the stretches
// from `from` to the first step and from the last step to `to` count too).
int ticksWithin(const QList<qint64>& ticks, qint64 from, qint64 to);
qint64 largestTickGap(const QList<qint64>& ticks, qint64 from, qint64 to);

// Sends the activation message on the agent's activation socket and waits up to timeoutMs
// for the agent to close the connection, which its main thread does once it has read the
// line. The milliseconds that took, or -1 (no socket, or no answer in time).
qint64 activationAnswerMs(const QString& socketPath, int timeoutMs);

} // namespace tallowbay::test
