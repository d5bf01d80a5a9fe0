/*
 * Reads three-part version texts and orders them: newer calls versionNumbers, which hands each
 * part to parseSignedDecimal, and a part that fails makes the comparison false.
 */
#include "core/version.h"

#include <QStringList>

#include <limits>

namespace tallowbay {

std::optional<qint64> parseSignedDecimal(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    qint64 value = 0;
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tested before the multiplication, because signed overflow is undefined. With value at
        // -922337203685477580, digit 8 passes and gives exactly min, while 9 is refused.
        if (value < (min + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (value == min)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::array<qint64, 3>> versionNumbers(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 3)
        return std::nullopt;
    std::array<qint64, 3> numbers{};
    for (int i = 0; i < 3; ++i) {
        const auto n = parseSignedDecimal(parts[i]);
        // Signs and leading zeros pass: "+1.02.-0" reads as 1, 2, 0.
        if (!n || *n < 0 || *n > 99999)
            return std::nullopt;
        numbers[static_cast<size_t>(i)] = *n;
    }
    return numbers;
}

bool newer(const QString& a, const QString& b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    // Arrays compare number by number from the left, so 1.10.0 is later than 1.9.9.
    return x && y && *x > *y;
}

} // namespace tallowbay
