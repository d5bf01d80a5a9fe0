// The version text reader on arbitrary UTF-8. The signed decimal reader agrees with the
// standard library's integer conversion on every text; an accepted version gives three numbers
// in range, the canonical text of those numbers reads back as the same, and newer() is a
// strict order.
#include "core/version.h"
#include "fuzz_support.h"

#include <charconv>
#include <string>

using namespace tallowbay;

namespace {

// What parseSignedDecimal promises, from std::from_chars: an optional "+" or "-", then one or
// more ASCII digits and nothing else, in range of a signed 64-bit integer.
std::optional<qint64> referenceDecimal(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    std::string ascii = text.toStdString();
    if (!ascii.empty() && ascii[0] == '+') {
        ascii.erase(0, 1);
        if (!ascii.empty() && ascii[0] == '-')
            return std::nullopt;
    }
    qint64 value = 0;
    const char* end = ascii.data() + ascii.size();
    const auto [stop, error] = std::from_chars(ascii.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    FUZZ_CHECK(parseSignedDecimal(text) == referenceDecimal(text));

    const auto numbers = versionNumbers(text);
    FUZZ_CHECK(!newer(text, text));
    if (!numbers) {
        FUZZ_CHECK(!newer(text, QStringLiteral("0.0.0")) && !newer(QStringLiteral("0.0.0"), text));
        return 0;
    }
    for (const qint64 n : *numbers)
        FUZZ_CHECK(n >= 0 && n <= 99999);
    const QString canonical =
        QStringLiteral("%1.%2.%3").arg((*numbers)[0]).arg((*numbers)[1]).arg((*numbers)[2]);
    FUZZ_CHECK(versionNumbers(canonical) == numbers);
    FUZZ_CHECK(!newer(text, canonical) && !newer(canonical, text));
    return 0;
}
