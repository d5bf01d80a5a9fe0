// The status line's report taken from a status file's bytes without a JSON object: where the
// scan gives a report it is the one the full parse gives, and it leaves to the parser every
// file whose shape it does not read itself.
#include "core/state_files.h"
#include "core/status_report_scan.h"
#include "core/status_text.h"

#include <QtTest>

using namespace tallowbay;

class StatusReportScanTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scanAgreesWithTheParser_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("scanned"); // false: left to the parser

        const auto row = [](const char* name, const char* bytes, bool scanned) {
            QTest::newRow(name) << QByteArray(bytes) << scanned;
        };
        // What the services write, and plain variations of it.
        row("busy", R"({"at":1797705609.4650314,"busy":true})", true);
        row("idle", R"({"at":1797705609.4209132,"busy":false})", true);
        row("spaced, other keys",
            " {\r\n\t\"task\" : \"t-1\", \"at\": 17e8 ,\"n\":null,"
            "\"busy\":true, \"x\":-0.5E-3}\n ",
            true);
        row("integer at", R"({"busy":true,"at":1800000000})", true);
        row("integer beyond 64 bits", R"({"at":123456789012345678901234567890})", true);
        row("integer near 2^63", R"({"at":9223372036854775807})", true);
        row("negative zero", R"({"at":-0})", true);
        row("at a string", R"({"at":"1800000000","busy":true})", true);
        row("busy a number", R"({"at":1,"busy":1})", true);
        row("busy null", R"({"at":1,"busy":null})", true);
        row("empty object", "{}", true);
        row("no at", R"({"busy":true})", true);
        row("repeated other key", R"({"k":1,"k":2,"at":3})", true);
        // Malformed: the scan declines, the parser gives the empty object's report.
        row("empty file", "", false);
        row("truncated", R"({"at":18000)", false);
        row("trailing comma", R"({"at":1,})", false);
        row("garbage after", R"({"at":1} x)", false);
        row("two objects", R"({"at":1}{"at":2})", false);
        row("unquoted key", R"({at:1})", false);
        row("leading zero", R"({"at":01})", false);
        row("plus sign", R"({"at":+1})", false);
        row("bare point", R"({"at":1.})", false);
        row("bare exponent", R"({"at":1e})", false);
        row("lone minus", R"({"at":-})", false);
        row("overflowing number", R"({"at":1e400})", false);
        row("truth misspelt", R"({"busy":tru})", false);
        row("control byte in a string", "{\"k\":\"a\x01\",\"at\":1}", false);
        row("array", "[1]", false);
        // Well-formed, but not the shape the scan reads.
        row("nested object", R"({"at":1,"o":{"busy":false},"busy":true})", false);
        row("nested array", R"({"at":1,"a":[true]})", false);
        row("escaped key", R"({"\u0061t":5,"busy":true})", false);
        row("escape in a value", "{\"at\":5,\"s\":\"a\\\"b\"}", false);
        row("non-ASCII text", "{\"s\":\"\xc3\xa9\",\"at\":5}", false);
        row("invalid UTF-8", "{\"s\":\"\xff\",\"at\":5}", false);
        row("byte order mark", "\xef\xbb\xbf{\"at\":5}", false);
        row("repeated at", R"({"at":1,"at":2})", false);
        row("repeated busy", R"({"busy":true,"busy":false})", false);
    }
    void scanAgreesWithTheParser() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, scanned);
        const std::optional<StatusReport> scan = scanStatusReport(bytes);
        QCOMPARE(scan.has_value(), scanned);
        if (!scan)
            return;
        const StatusReport parsed = statusReportOf(parseStateObject(bytes));
        QCOMPARE(scan->at.has_value(), parsed.at.has_value());
        if (scan->at)
            QCOMPARE(*scan->at, *parsed.at);
        QCOMPARE(scan->busy, parsed.busy);
    }
};

QTEST_GUILESS_MAIN(StatusReportScanTest)
#include "test_status_report_scan.moc"
