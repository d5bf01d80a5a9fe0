// Rebuilding an archive from a delta made by the zstd program as the release tool runs it:
// the archive comes back byte for byte, with the decoder keeping no window of its own, and a
// delta that is damaged, cut, padded, made against another reference, decoding past its bound
// or asking for a window past 2^28 never counts as rebuilt.
#include "network/delta_rebuild.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cstddef>
#include <span>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

QByteArray randomBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

std::span<const std::byte> spanOf(const QByteArray& bytes) {
    return std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A zstd frame of no content whose header asks for a window of 2^windowLog bytes.
QByteArray emptyFrameWithWindow(int windowLog) {
    QByteArray frame("\x28\xb5\x2f\xfd", 4);                // magic number
    frame.append('\0');                                     // no checksum, no content size
    frame.append(static_cast<char>((windowLog - 10) << 3)); // window descriptor
    frame.append("\x01\x00\x00", 3);                        // last block, raw, empty
    return frame;
}

} // namespace

class DeltaRebuildTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray oldArchive, newArchive, delta;

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        // Two archives that share 4 MiB, as two releases do, and differ by 1.5 MiB: a delta
        // larger than what the decoder is handed at a time.
        oldArchive = randomBytes(4 * 1024 * 1024, 1);
        newArchive =
            oldArchive.left(1'000'000) + randomBytes(1536 * 1024, 2) + oldArchive.mid(1'000'000);
        writeFile(path("old.zip"), oldArchive);
        writeFile(path("new.zip"), newArchive);
        QProcess zstd;
        zstd.start(QStringLiteral("zstd"),
                   {"-q", "-f", "-19", "--long=28", "--patch-from=" + path("old.zip"),
                    path("new.zip"), "-o", path("delta.zst")});
        QVERIFY(zstd.waitForFinished(60'000));
        QCOMPARE(zstd.exitCode(), 0);
        delta = readFile(path("delta.zst"));
        QVERIFY(delta.size() > 1024 * 1024 && delta.size() < 2 * 1024 * 1024);
    }

    void deltaGivesBackTheArchive() {
        writeFile(path("out.zip"), "left from before");
        const DeltaRebuild rebuilt = rebuildFileFromDelta(path("old.zip"), path("delta.zst"),
                                                          path("out.zip"), newArchive.size());
        QVERIFY2(rebuilt.decoded, qPrintable(rebuilt.problem));
        QCOMPARE(rebuilt.bytes, newArchive.size());
        QCOMPARE(rebuilt.sha256,
                 QCryptographicHash::hash(newArchive, QCryptographicHash::Sha256).toHex());
        QCOMPARE(readFile(path("out.zip")), newArchive);
        // The frame's window is megabytes; its history is the mapped output, not a buffer.
        QVERIFY2(rebuilt.decoderBytes < 1024 * 1024,
                 qPrintable(QString::number(rebuilt.decoderBytes)));
    }

    void spoiledDeltasAreNotRebuilt_data() {
        QTest::addColumn<QByteArray>("reference");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<QString>("problem");
        const qint64 size = newArchive.size();
        QByteArray flipped = delta;
        flipped[delta.size() / 2] = static_cast<char>(flipped[delta.size() / 2] ^ 0x5a);
        QTest::newRow("damaged") << oldArchive << flipped << size << QString();
        QTest::newRow("another reference")
            << randomBytes(oldArchive.size(), 3) << delta << size << QString();
        QTest::newRow("no reference") << QByteArray() << delta << size << QString();
        QTest::newRow("cut short")
            << oldArchive << delta.left(delta.size() - 9) << size << QString();
        QTest::newRow("half of it")
            << oldArchive << delta.left(delta.size() / 2) << size << QString();
        QTest::newRow("bytes after the frame")
            << oldArchive << delta + "more" << size << QStringLiteral("follow the frame");
        QTest::newRow("two frames") << oldArchive << delta + delta << size << QString();
        QTest::newRow("past the bound")
            << oldArchive << delta << size - 1 << QStringLiteral("more than");
        QTest::newRow("window past 2^28") << QByteArray() << emptyFrameWithWindow(29) << size
                                          << QStringLiteral("too much memory");
        QTest::newRow("not zstd") << oldArchive << QByteArray("PK\x03\x04 a zip") << size
                                  << QString();
        QTest::newRow("nothing") << oldArchive << QByteArray() << size << QString();
    }
    void spoiledDeltasAreNotRebuilt() {
        QFETCH(QByteArray, reference);
        QFETCH(QByteArray, frame);
        QFETCH(qint64, bound);
        QFETCH(QString, problem);
        QByteArray output(bound, '\0');
        const DeltaRebuild rebuilt =
            rebuildFromDelta(spanOf(reference), spanOf(frame),
                             std::as_writable_bytes(std::span(
                                 output.data(), static_cast<std::size_t>(output.size()))));
        // A frame that decoded whole would still have to give the archive's digest.
        QVERIFY(!rebuilt.decoded ||
                rebuilt.sha256 !=
                    QCryptographicHash::hash(newArchive, QCryptographicHash::Sha256).toHex());
        if (!problem.isEmpty()) {
            QVERIFY(!rebuilt.decoded);
            QVERIFY2(rebuilt.problem.contains(problem), qPrintable(rebuilt.problem));
        }
        QVERIFY(rebuilt.bytes <= bound);
    }

    // The largest window allowed decodes: the bound is the release tool's own.
    void windowOfTwoToThe28IsAllowed() {
        QByteArray output;
        const DeltaRebuild rebuilt =
            rebuildFromDelta({}, spanOf(emptyFrameWithWindow(28)),
                             std::as_writable_bytes(std::span(output.data(), 0)));
        QVERIFY2(rebuilt.decoded, qPrintable(rebuilt.problem));
        QCOMPARE(rebuilt.bytes, qint64(0));
    }
};

QTEST_GUILESS_MAIN(DeltaRebuildTest)
#include "test_delta_rebuild.moc"
