// The legacy collector configuration check on whatever JSON the input parses to, against the
// build's console origin. An importable configuration names exactly the metrics endpoint.
#include "app/built_constants.h"
#include "fuzz_support.h"
#include "pairing/pairing_rules.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QJsonObject legacy = QJsonDocument::fromJson(fuzz::bytesOf(data, size)).object();
    static const QString origin = builtConstants().website;
    if (isImportableLegacyConfiguration(legacy, origin)) {
        FUZZ_CHECK(legacy.value(QStringLiteral("endpoint")).toString() == metricsEndpoint(origin));
        FUZZ_CHECK(isUsableToken(legacy.value(QStringLiteral("write_token"))));
    }
    return 0;
}
