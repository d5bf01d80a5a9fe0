// The version text reader on arbitrary UTF-8. An accepted text gives three numbers in range,
// and the canonical text of those numbers reads back as the same; newer() is a strict order.
#include "fuzz_support.h"

#include "update/version.h"

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    const auto numbers = versionNumbers(text);
    FUZZ_CHECK(!newer(text, text));
    if (!numbers) {
        FUZZ_CHECK(!newer(text, QStringLiteral("0.0.0")) && !newer(QStringLiteral("0.0.0"), text));
        return 0;
    }
    for (const qint64 n : *numbers)
        FUZZ_CHECK(n >= 0 && n <= 99999);
    const QString canonical = QStringLiteral("%1.%2.%3")
                                  .arg((*numbers)[0])
                                  .arg((*numbers)[1])
                                  .arg((*numbers)[2]);
    FUZZ_CHECK(versionNumbers(canonical) == numbers);
    FUZZ_CHECK(!newer(text, canonical) && !newer(canonical, text));
    return 0;
}
