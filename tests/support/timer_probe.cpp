/*
 * Measures event loop stalls by timing its own ticks; a stall enters the largest gap only once the
 * next tick runs.
 */
#include "support/timer_probe.h"

#include "support/agent_watch.h"

#include <algorithm>

namespace tallowbay::test {

// The first gap counts from construction.
TimerProbe::TimerProbe(int intervalMs) : last_(monotonicMs()) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 now = monotonicMs();
        largest_ = std::max(largest_, now - last_);
        last_ = now;
        ++runs_;
    });
    timer_.start(intervalMs);
}

} // namespace tallowbay::test
