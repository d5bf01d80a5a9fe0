#pragma once

#include <QObject>
#include <QTimer>

// A repeating timer of the calling thread that counts its runs and keeps the largest gap
// between two of them: how long that thread's event loop was held up meanwhile (for a test
// that runs the agent's code in its own process while a peer hangs).
namespace tallowbay::test {

class TimerProbe {
public:
    explicit TimerProbe(int intervalMs = 100);
    TimerProbe(const TimerProbe&) = delete;
    TimerProbe& operator=(const TimerProbe&) = delete;

    int runs() const { return runs_; }
    qint64 largestGapMs() const { return largest_; }
    qint64 lastRunMs() const { return last_; } // monotonicMs() of the latest run

private:
    QTimer timer_;
    qint64 last_;
    qint64 largest_ = 0;
    int runs_ = 0;
};

} // namespace tallowbay::test
