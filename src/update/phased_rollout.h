#pragma once

#include "core/release.h"

#include <QString>

#include <optional>

// Phased releases: every machine takes a phased release at its own moment within the phase,
// set by a number it drew once and keeps to itself.
namespace tallowbay {

// The longest phase a release may ask for, in days; the shortest is one day.
inline constexpr qint64 maximumPhaseDays = 30;

// Seconds since 1970 of an RFC 3339 time in UTC: "YYYY-MM-DDTHH:MM:SS", optional fractional
// seconds, then "Z" (the letters may be lower case). Absent for anything else, other offsets
// included, and for a date or time that does not exist.
std::optional<double> utcTimestamp(const QString& text);

// The moment from which a machine with this draw takes the release: since + draw × days.
double phaseTurn(const Phase& phase, double draw);

// Whether a machine with this draw (in [0, 1)) takes the release at now (seconds since 1970).
bool phaseReached(const Phase& phase, double draw, double now);

// This machine's draw, a number in [0, 1) kept in path as {"draw": u} (0600). A file that is
// missing, unreadable or holds anything but such a number is drawn again and rewritten; where
// it cannot be written, the new draw serves this one check (a support directory that cannot be
// written fails the staging anyway). The draw never leaves the machine.
double rolloutDraw(const QString& path);

} // namespace tallowbay
