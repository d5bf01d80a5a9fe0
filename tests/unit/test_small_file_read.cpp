/*
 * Checks the reader that fills a caller's fixed buffer from a path and reports whole, tooLarge or
 * failed. Each row names what stands at the path; outcomes() sets it up, reads it under a guard
 * against blocking, and compares the outcome, then the bytes if the file was read whole.
 */
#include "platform/regular_file.h"
#include "support/fifo.h"
#include "support/temp_home.h"

#include <QtTest>

#include <array>
#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Kept tiny so that the edge is easy to reach: 15 bytes are whole, 16 and 48 are tooLarge.
constexpr std::size_t bufferSize = 16;

} // namespace

class SmallFileReadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data() {
        QTest::addColumn<QString>("kind"); // what stands at the path
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("read");
        // The outcomes travel as int, which saves declaring the enum as a metatype for the column.
        const int whole = int(SmallRead::Outcome::whole);
        const int tooLarge = int(SmallRead::Outcome::tooLarge);
        const int failed = int(SmallRead::Outcome::failed);
        const QByteArray fits(bufferSize - 1, 'a');
        QTest::newRow("short file")
            << "file" << QByteArray("{\"at\":1}") << whole << QByteArray("{\"at\":1}");
        QTest::newRow("empty file") << "file" << QByteArray() << whole << QByteArray();
        QTest::newRow("one byte less than the buffer") << "file" << fits << whole << fits;
        // A full buffer cannot tell a file of exactly that size from a longer one.
        QTest::newRow("exactly the buffer")
            << "file" << QByteArray(bufferSize, 'a') << tooLarge << QByteArray();
        QTest::newRow("longer than the buffer")
            << "file" << QByteArray(3 * bufferSize, 'a') << tooLarge << QByteArray();
        QTest::newRow("missing") << "missing" << QByteArray() << failed << QByteArray();
        QTest::newRow("directory") << "directory" << QByteArray() << failed << QByteArray();
        // A FIFO whose writer holds data ready: refused, not read.
        QTest::newRow("FIFO with data")
            << "fifo" << QByteArray("{\"at\":1}") << failed << QByteArray();
        QTest::newRow("FIFO without a writer") << "fifo" << QByteArray() << failed << QByteArray();
        // /dev/zero has no end, so it fills the buffer and counts as tooLarge, not as failed.
        QTest::newRow("link to /dev/zero")
            << "/dev/zero" << QByteArray() << tooLarge << QByteArray();
    }
    void outcomes() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(int, outcome);
        QFETCH(QByteArray, read);
        TempHome home;
        QString path = home.path() + "/status.json";
        int writer = -1;
        if (kind == "directory")
            path = home.path();
        else
            QVERIFY(placeFileStandIn(kind, path, content, writer));

        std::array<char, bufferSize> buffer{};
        SmallRead result;
        QVERIFY2(
            finishesPromptly(
                path, [&] { result = readSmallFile(QFile::encodeName(path).constData(), buffer); }),
            "the read blocked");
        // Closed after the read and not before, because a FIFO's waiting bytes are lost once no
        // end is open.
        if (writer >= 0)
            ::close(writer);
        QCOMPARE(int(result.outcome), outcome);
        // The "read" column counts for whole alone; the other rows leave it empty as a filler.
        if (result.outcome == SmallRead::Outcome::whole)
            QCOMPARE(QByteArray(buffer.data(), qsizetype(result.size)), read);
    }
};

QTEST_GUILESS_MAIN(SmallFileReadTest)
#include "test_small_file_read.moc"
