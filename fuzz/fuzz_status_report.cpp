// The status line's scan of a status file on arbitrary bytes: wherever it reads a report
// without building a JSON object, the report must be the one the full parse gives, since the
// status line trusts the scan and parses only what the scan passes on.
#include "core/state_files.h"
#include "core/status_report_scan.h"
#include "core/status_text.h"
#include "fuzz_support.h"

#include <QByteArrayView>

#include <cmath>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<StatusReport> scanned = scanStatusReport(bytes);
    if (!scanned)
        return 0;
    const StatusReport parsed = statusReportOf(parseStateObject(bytes));
    FUZZ_CHECK(scanned->busy == parsed.busy);
    FUZZ_CHECK(scanned->at.has_value() == parsed.at.has_value());
    if (scanned->at)
        FUZZ_CHECK(*scanned->at == *parsed.at ||
                   (std::isnan(*scanned->at) && std::isnan(*parsed.at)));
    return 0;
}
