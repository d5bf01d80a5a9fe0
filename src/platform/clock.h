#pragma once

#include <QDateTime>

namespace tallowbay {

// Wall-clock time, as seconds since 1970-01-01 00:00 UTC with fractions.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override {
        return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    }
};

} // namespace tallowbay
