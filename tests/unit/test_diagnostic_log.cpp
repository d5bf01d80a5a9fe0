// The agent's diagnostic log: the line format, and the sink that writes it to standard error
// and to the log file, which it cuts at launch by the rule of the services' logs.
#include "core/diagnostic_sink.h"
#include "core/diagnostics.h"
#include "shared/diagnostic_log.h"
#include "support/temp_home.h"

#include <QTimeZone>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

Q_LOGGING_CATEGORY(foreignLog, "elsewhere.library")

// Installs the sink for the scope of a test and puts the test framework's handler back.
class InstalledSink {
public:
    InstalledSink(const QString& path, DiagnosticLogStart start)
        : previous_(installDiagnosticLog(path, start)) {}
    ~InstalledSink() { qInstallMessageHandler(previous_); }
    InstalledSink(const InstalledSink&) = delete;
    InstalledSink& operator=(const InstalledSink&) = delete;

private:
    QtMessageHandler previous_;
};

} // namespace

class DiagnosticLogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lineFormat_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray head = "2024-05-06T07:08:09.010Z tallowbay.update ";
        QTest::newRow("info") << int(QtInfoMsg) << "update 2.4.5 staged"
                              << head + "info: update 2.4.5 staged\n";
        QTest::newRow("warning") << int(QtWarningMsg) << "update check failed: \"unavailable\""
                                 << head + "warning: update check failed: \"unavailable\"\n";
        QTest::newRow("critical") << int(QtCriticalMsg) << "x" << head + "critical: x\n";
        QTest::newRow("debug") << int(QtDebugMsg) << "x" << head + "debug: x\n";
        // A peer's error text cannot add lines of its own to the log.
        QTest::newRow("line breaks and controls")
            << int(QtWarningMsg) << QStringLiteral("a\nb\r\tc\x01\x7f")
            << head + "warning: a\\nb\\r\\tc\\x01\\x7f\n";
        QTest::newRow("non-ASCII stays UTF-8")
            << int(QtInfoMsg) << QStringLiteral("配对失败 é") << head + "info: 配对失败 é\n";
    }
    void lineFormat() {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        // Given in another zone: the line is in UTC.
        const QDateTime at(QDate(2024, 5, 6), QTime(9, 8, 9, 10), QTimeZone(2 * 3600));
        QCOMPARE(diagnosticLine(at, QtMsgType(type), "tallowbay.update", text), expected);
    }

    // At the agent's launch the log is cut like a service's, or made 0600 in a new 0700
    // folder; the updater only appends to a log that is there. New lines go to the end.
    void startCutsOrAppends_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("kept");
        const int cut = int(DiagnosticLogStart::cutFirst);
        const int append = int(DiagnosticLogStart::appendToExisting);
        QTest::newRow("launch, no file") << cut << qint64(-1) << qint64(0);
        QTest::newRow("launch, at the threshold") << cut << qint64(5'000'000) << qint64(5'000'000);
        QTest::newRow("launch, above it") << cut << qint64(5'000'001) << qint64(1'000'000);
        QTest::newRow("updater, above it") << append << qint64(5'000'001) << qint64(5'000'001);
        QTest::newRow("updater, no file") << append << qint64(-1) << qint64(-1);
    }
    void startCutsOrAppends() {
        QFETCH(int, start);
        QFETCH(qint64, before);
        QFETCH(qint64, kept);
        TempHome home;
        const QString path = home.path() + "/Library/Application Support/Tallowbay/Tallowbay.log";
        QByteArray old;
        if (before >= 0) {
            old = QByteArray(before, 'o');
            old[before - 1] = 'E'; // the end is what a cut keeps
            writeFile(path, old);
        }
        {
            InstalledSink sink(path, DiagnosticLogStart(start));
            qCWarning(updateLog) << "update check failed:"
                                 << "unavailable";
            qCInfo(pairingLog) << "pairing refused";
            qCDebug(coreLog) << "a debug line is filtered out by default";
            qCWarning(foreignLog) << "a library's warning";
            qCInfo(platformLog) << "the platform's information";
        }
        if (kept < 0) {
            QVERIFY(!QFileInfo::exists(QFileInfo(path).path()));
            return;
        }
        const QByteArray log = readFile(path);
        if (before < 0) {
            QCOMPARE(permissionBits(path), 0600);
            QCOMPARE(permissionBits(QFileInfo(path).path()), 0700);
        }
        QVERIFY(log.size() > kept);
        if (kept > 0) {
            QCOMPARE(log.at(kept - 1), 'E');
            QCOMPARE(log.left(kept), old.right(kept));
        }
        const QList<QByteArray> lines = log.mid(kept).split('\n');
        QCOMPARE(lines.size(), 5); // four lines and what follows the last newline
        QVERIFY(
            lines.at(0).endsWith(" tallowbay.update warning: update check failed: unavailable"));
        QVERIFY(lines.at(1).endsWith(" tallowbay.pairing info: pairing refused"));
        QVERIFY(lines.at(2).endsWith(" elsewhere.library warning: a library's warning"));
        QVERIFY(lines.at(3).endsWith(" tallowbay.platform info: the platform's information"));
        QVERIFY(lines.at(4).isEmpty());
    }

    // A log that cannot be opened leaves standard error: installing never fails.
    void unopenableLogIsSkipped() {
        TempHome home;
        writeFile(home.path() + "/file", "not a folder");
        const QString path = home.path() + "/file/Tallowbay.log";
        InstalledSink sink(path, DiagnosticLogStart::cutFirst);
        qCWarning(coreLog) << "still said on standard error";
        QVERIFY(!QFileInfo::exists(path));
    }
};

QTEST_GUILESS_MAIN(DiagnosticLogTest)
#include "test_diagnostic_log.moc"
