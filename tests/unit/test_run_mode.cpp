/*
 * Checks how command-line arguments select the run mode, and how version texts and signed decimals
 * are parsed and compared. The two tables feed runMode and versionNumbers one input per row; the
 * remaining tests call newer and parseSignedDecimal directly. Parsing is strict throughout: text
 * that does not fit gives no value, and newer answers false when either side has none.
 */
#include "core/run_mode.h"
#include "core/version.h"

#include <QtTest>

using namespace tallowbay;

// Lets RunMode be stored in a QVariant, which the mode column of the dispatch table needs. The
// macro has to stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(tallowbay::RunMode)

class RunModeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dispatch_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<RunMode>("mode");
        const QString exe = "/A/Tallowbay.app/Contents/MacOS/Tallowbay";
        QTest::newRow("nothing") << QStringList{exe} << RunMode::agent;
        QTest::newRow("updater") << QStringList{exe, "--apply-update"} << RunMode::updater;
        QTest::newRow("self-test") << QStringList{exe, "--self-test"} << RunMode::selfTest;
        QTest::newRow("both, updater first")
            << QStringList{exe, "--apply-update", "--self-test"} << RunMode::updater;
        // The updater wins over the self-test wherever the two stand, even with another argument
        // between them.
        QTest::newRow("both, self-test first")
            << QStringList{exe, "--self-test", "x", "--apply-update"} << RunMode::updater;
        // The first argument is searched too, although it is normally the program path.
        QTest::newRow("as program path") << QStringList{"--self-test"} << RunMode::selfTest;
        QTest::newRow("upper case") << QStringList{exe, "--Self-Test"} << RunMode::agent;
        QTest::newRow("one dash") << QStringList{exe, "-apply-update"} << RunMode::agent;
        QTest::newRow("no inner hyphen") << QStringList{exe, "--selftest"} << RunMode::agent;
        QTest::newRow("with value") << QStringList{exe, "--self-test=1"} << RunMode::agent;
        QTest::newRow("padded") << QStringList{exe, " --apply-update"} << RunMode::agent;
    }
    void dispatch() {
        QFETCH(QStringList, arguments);
        QFETCH(RunMode, mode);
        QCOMPARE(runMode(arguments), mode);
    }

    void versionNumbersTable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qint64>>("numbers"); // empty: absent
        QTest::newRow("plain") << "1.2.3" << QList<qint64>{1, 2, 3};
        QTest::newRow("leading zeros") << "01.002.0003" << QList<qint64>{1, 2, 3};
        QTest::newRow("max") << "99999.0.0" << QList<qint64>{99999, 0, 0};
        // Each part may be at most 99999, so this is the first value beyond the limit.
        QTest::newRow("over max") << "100000.0.0" << QList<qint64>{};
        QTest::newRow("two parts") << "1.2" << QList<qint64>{};
        QTest::newRow("four parts") << "1.2.3.4" << QList<qint64>{};
        QTest::newRow("empty middle") << "1..3" << QList<qint64>{};
        QTest::newRow("empty first") << ".1.2" << QList<qint64>{};
        QTest::newRow("empty last") << "1.2.3." << QList<qint64>{};
        QTest::newRow("leading space") << " 1.2.3" << QList<qint64>{};
        QTest::newRow("trailing space") << "1.2.3 " << QList<qint64>{};
        QTest::newRow("plus sign") << "+1.2.3" << QList<qint64>{1, 2, 3};
        // The range applies to the parsed number, not to its sign: "-0" is 0 and passes, while
        // "-1" in the next row is below the range.
        QTest::newRow("minus zero") << "-0.1.2" << QList<qint64>{0, 1, 2};
        QTest::newRow("negative") << "-1.2.3" << QList<qint64>{};
        // Twenty digits do not even fit in a qint64, so the conversion itself has to report
        // failure before the limit can be checked.
        QTest::newRow("overflow") << "99999999999999999999.0.0" << QList<qint64>{};
        QTest::newRow("word") << "beta" << QList<qint64>{};
        // U+0661 is a digit in Unicode, but only ASCII digits count.
        QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0661.2.3") << QList<qint64>{};
    }
    void versionNumbersTable() {
        QFETCH(QString, text);
        QFETCH(QList<qint64>, numbers);
        const auto parsed = versionNumbers(text);
        if (numbers.isEmpty()) {
            QVERIFY(!parsed);
        } else {
            QVERIFY(parsed);
            // The extra parentheses keep the commas inside the braces from being read as separate
            // arguments of the QCOMPARE macro.
            QCOMPARE((QList<qint64>{(*parsed)[0], (*parsed)[1], (*parsed)[2]}), numbers);
        }
    }

    void newerComparesNumerically() {
        // The middle parts decide, 10 against 9. Compared as text, "1.10.0" would sort before
        // "1.9.9".
        QVERIFY(newer("1.10.0", "1.9.9"));
        QVERIFY(!newer("1.9.9", "1.10.0"));
        QVERIFY(!newer("2.4.4", "2.4.4"));
        QVERIFY(!newer("beta", "1.0.0"));
        QVERIFY(!newer("1.0.0", "beta"));
    }

    void signedDecimal() {
        QCOMPARE(parseSignedDecimal("+123"), std::optional<qint64>(123));
        QCOMPARE(parseSignedDecimal("-5"), std::optional<qint64>(-5));
        // The smallest qint64 has a magnitude one above the largest, 9223372036854775807. Reading
        // the digits as a positive number and then negating it would overflow, and the same digits
        // without the minus are refused below.
        QCOMPARE(parseSignedDecimal("-9223372036854775808"),
                 std::optional<qint64>(std::numeric_limits<qint64>::min()));
        QVERIFY(!parseSignedDecimal("9223372036854775808"));
        QVERIFY(!parseSignedDecimal(""));
        QVERIFY(!parseSignedDecimal("+"));
        QVERIFY(!parseSignedDecimal("12a"));
        QVERIFY(!parseSignedDecimal("1 "));
    }
};

QTEST_GUILESS_MAIN(RunModeTest)
#include "test_run_mode.moc"
