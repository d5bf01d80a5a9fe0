// A service's status file as the supervisor reads it: every read takes the file afresh and
// answers what readJSON answers, but parses only bytes it has not just seen.
#include "core/service_files.h"
#include "core/state_files.h"
#include "support/temp_home.h"

#include <QFile>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A status file of more than one single read's worth of bytes, "at" at its end.
QByteArray largeStatus(const char* at) {
    return "{\"pad\":\"" + QByteArray(stateFileSingleReadBytes + 100, 'p') + "\",\"at\":" + at +
           "}";
}

} // namespace

class StatusFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two reads with the file written (or removed) between them: the second read answers as
    // readJSON does, and parses exactly when the bytes differ from the first read's.
    void secondReadParsesOnlyChangedBytes_data() {
        QTest::addColumn<QByteArray>("first"); // empty: no file
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("parses"); // by the second read

        const QByteArray busy = R"({"at":1800000000.5,"busy":true})";
        QTest::newRow("unchanged") << busy << busy << 0;
        QTest::newRow("same size, one digit changed")
            << busy << QByteArray(R"({"at":1800000002.5,"busy":true})") << 1;
        QTest::newRow("rewritten to stop being busy")
            << busy << QByteArray(R"({"at":1800000002.5,"busy":false})") << 1;
        QTest::newRow("removed") << busy << QByteArray() << 0;
        QTest::newRow("appears") << QByteArray() << busy << 1;
        QTest::newRow("becomes malformed") << busy << QByteArray(R"({"at":18000)") << 1;
        QTest::newRow("large, unchanged") << largeStatus("1") << largeStatus("1") << 0;
        QTest::newRow("large, its last bytes changed") << largeStatus("1") << largeStatus("2") << 1;
    }
    void secondReadParsesOnlyChangedBytes() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(int, parses);
        TempHome home;
        const QString path = home.path() + QStringLiteral("/metrics.json");
        const auto put = [&](const QByteArray& bytes) {
            QFile::remove(path);
            if (!bytes.isEmpty())
                writeFile(path, bytes);
        };

        StatusFile file(path);
        put(first);
        QCOMPARE(file.read(), readJSON(path));
        const std::size_t before = file.parses();
        QCOMPARE(before, first.isEmpty() ? 0u : 1u);

        put(second);
        QCOMPARE(file.read(), readJSON(path));
        QCOMPARE(file.parses() - before, std::size_t(parses));
        // Unchanged since: read again, not parsed again.
        QCOMPARE(file.read(), readJSON(path));
        QCOMPARE(file.parses() - before, std::size_t(parses));
    }
};

QTEST_GUILESS_MAIN(StatusFileTest)
#include "test_service_files.moc"
