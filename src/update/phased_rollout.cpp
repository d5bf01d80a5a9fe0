/*
 * Works out when this machine may take a phased release. utcTimestamp turns the phase's start text
 * into seconds, rolloutDraw supplies the machine's stored random fraction, and phaseReached
 * compares the clock with the moment phaseTurn derives from both. The draw file is the only state
 * kept between calls; while it stays readable, a machine's turn for a given phase does not move.
 */
#include "update/phased_rollout.h"

#include "core/diagnostics.h"
#include "core/state_files.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>

#include <exception>

namespace tallowbay {
namespace {

constexpr double secondsPerDay = 86'400.0;

// A missing member is not a double either, so it leads to a new draw; exactly 1.0 is refused.
bool usableDraw(const QJsonValue& value) {
    if (!value.isDouble())
        return false;
    const double draw = value.toDouble();
    return draw >= 0.0 && draw < 1.0;
}

} // namespace

std::optional<double> utcTimestamp(const QString& text) {
    // ASCII digits only: \d would take any Unicode digit.
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?[Zz]$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&match](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Seconds stop at 59 here, so a leap second such as 23:59:60 yields no timestamp.
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // The captured group includes its dot: ".25" becomes "0.25" and adds a quarter second.
    const double fraction =
        match.hasCaptured(7) ? (QStringLiteral("0") + match.captured(7)).toDouble() : 0.0;
    return static_cast<double>(QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch()) +
           fraction;
}

// With 10 days and a draw of 0.25, the turn comes 216,000 seconds (2.5 days) after since.
double phaseTurn(const Phase& phase, double draw) {
    return phase.since + draw * static_cast<double>(phase.days) * secondsPerDay;
}

bool phaseReached(const Phase& phase, double draw, double now) {
    return now >= phaseTurn(phase, draw);
}

double rolloutDraw(const QString& path) {
    const QJsonValue kept = readJSON(path).value(QLatin1String("draw"));
    if (usableDraw(kept))
        return kept.toDouble();
    // generateDouble excludes 1.0, so a new draw passes usableDraw when read back.
    const double draw = QRandomGenerator::system()->generateDouble();
    try {
        atomicJSON(QJsonObject{{QStringLiteral("draw"), draw}}, path);
        qCInfo(updateLog) << "drew this machine's place in phased releases, kept in" << path;
    } catch (const std::exception& error) {
        qCWarning(updateLog) << "cannot keep this machine's place in phased releases:"
                             << error.what();
    }
    return draw;
}

} // namespace tallowbay
