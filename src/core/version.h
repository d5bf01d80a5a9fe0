#pragma once

#include <QString>

#include <array>
#include <optional>

namespace tallowbay {

// The three numbers of a dotted version text, each 0 to 99999; no value when the text is not
// exactly three parts that each convert to a signed 64-bit integer (optional sign).
std::optional<std::array<qint64, 3>> versionNumbers(const QString& text);

// True exactly when both texts are versions and a is later than b.
bool newer(const QString& a, const QString& b);

// A signed 64-bit decimal integer: optional "+" or "-", one or more ASCII digits, no overflow.
std::optional<qint64> parseSignedDecimal(const QString& text);

} // namespace tallowbay
