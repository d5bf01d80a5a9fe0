// Room in the staging area, a tmpfs of the test's own: before a release is fetched from the
// stand-in console (real HTTPS) it must hold the rest of the archive and the most the archive
// check lets it unpack to; before the archive is unpacked, what its listing declares. Too
// little fails at once, asks the console for nothing, leaves the staging area as it was, and
// the log says how much was needed and how much was free.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/paths.h"
#include "platform/bundle.h"
#include "platform/file_system.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/staging_calls.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "update/disk_room.h"
#include "update/downloads.h"
#include "update/kept_download.h"
#include "update/staging.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");
const QString resources = QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/Resources");
constexpr qint64 page = 4096;

// The warnings logged while a test runs (staging logs from a background thread too).
QMutex loggedLock;
QStringList logged;
QtMessageHandler testHandler = nullptr;

void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg) {
        const QMutexLocker locker(&loggedLock);
        logged.append(text);
    }
    testHandler(type, context, text);
}

// The figures of the one warning about too little room for purpose, or {-1, -1}.
std::pair<qint64, qint64> roomWarning(const QString& purpose) {
    const QRegularExpression pattern(QStringLiteral("^not enough room in .* for %1 - needed (\\d+) "
                                                    "bytes, free (\\d+) bytes$")
                                         .arg(QRegularExpression::escape(purpose)));
    const QMutexLocker locker(&loggedLock);
    std::pair<qint64, qint64> figures{-1, -1};
    int found = 0;
    for (const QString& line : std::as_const(logged))
        if (const QRegularExpressionMatch match = pattern.match(line); match.hasMatch()) {
            figures = {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
            ++found;
        }
    return found == 1 ? figures : std::pair<qint64, qint64>{-1, -1};
}

// The uncompressed bytes a zip declares, as Python's own zip reader lists them.
qint64 declaredByPython(const QString& archive) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile; print(sum(i.file_size for i in "
                                 "zipfile.ZipFile(sys.argv[1]).infolist()))"),
                  archive});
    if (!python.waitForFinished(60'000) || python.exitCode() != 0)
        return -1;
    return python.readAllStandardOutput().trimmed().toLongLong();
}

// The staging area on a tmpfs of its own, unmounted before the HOME goes.
struct ScratchArea {
    ScratchArea() {
        makeDirectories(stagingArea());
        reason = mountScratch(stagingArea(), 1LL << 30);
        if (reason.isEmpty())
            mount = std::make_unique<ScopedMount>(stagingArea());
    }
    TempHome home;
    QString reason;
    std::unique_ptr<ScopedMount> mount;
};

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

} // namespace

class DiskPreflightTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

    QList<QJsonObject> archiveRequestsSince(qsizetype first) const {
        QList<QJsonObject> found;
        const QList<QJsonObject> all = console->requests();
        for (qsizetype i = first; i < all.size(); ++i)
            if (all[i].value(QStringLiteral("path")).toString() == archivePath)
                found.append(all[i]);
        return found;
    }

private slots:
    void initTestCase() {
        // Before any thread starts: threads started later share the private mounts.
        if (const QString reason = enterPrivateMountNamespace(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        console = std::make_unique<StandInConsole>();
        QVERIFY2(console->start(), "the stand-in console did not start");
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        testHandler = qInstallMessageHandler(keepWarnings);
    }
    void cleanupTestCase() {
        if (testHandler)
            qInstallMessageHandler(testHandler);
        console.reset();
    }
    void init() {
        console->clearFaults();
        const QMutexLocker locker(&loggedLock);
        logged.clear();
    }

    // The room asked for before the download: the rest of the archive (a kept part counts
    // only what it still lacks) and the archive check's sum of uncompressed sizes. Two pages
    // more than that stage; two pages fewer fetch nothing at all.
    void roomBeforeTheDownload_data() {
        QTest::addColumn<bool>("keptPart"); // an earlier attempt was cut after 60 %
        QTest::addColumn<qint64>("spare");  // bytes free beyond the need
        QTest::newRow("whole archive, room") << false << 2 * page;
        QTest::newRow("whole archive, short") << false << -2 * page;
        QTest::newRow("kept part, room for the rest") << true << 2 * page;
        QTest::newRow("kept part, short of the rest") << true << -2 * page;
    }
    void roomBeforeTheDownload() {
        QFETCH(bool, keptPart);
        QFETCH(qint64, spare);
        ScratchArea area;
        if (!area.reason.isEmpty())
            QSKIP(qPrintable(area.reason));
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        qint64 kept = 0;
        if (keptPart) {
            console->setFault(archivePath, {{"drop_after_share", 0.6}});
            QVERIFY(stage(downloads, release).bundle.isEmpty());
            console->clearFaults();
            kept = QFileInfo(stagingArea() + '/' + keptDownloadName(release)).size();
            QVERIFY(kept > 4 * page);
        }
        const qint64 needed = release.size - kept + maximumUnpackedBytes;
        QVERIFY(leaveFree(stagingArea(), needed + spare).isEmpty());
        const qint64 free = freeBytesAt(stagingArea());
        QVERIFY2(spare > 0 ? free >= needed : free < needed, qPrintable(QString::number(free)));
        // The kept part is not counted twice: this room is too small for the whole archive.
        if (keptPart)
            QVERIFY(free < release.size + maximumUnpackedBytes);
        const QMap<QString, QString> before = treeSnapshot(stagingArea());
        const qsizetype requestsBefore = console->requests().size();

        const Staged staged = stage(downloads, release);

        const QList<QJsonObject> requests = archiveRequestsSince(requestsBefore);
        if (spare > 0) {
            QVERIFY2(!staged.bundle.isEmpty(), qPrintable(staged.platformError));
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests[0].value("range").toString(),
                     keptPart ? QStringLiteral("bytes=%1-").arg(kept) : QString());
            QCOMPARE(roomWarning(QStringLiteral("downloading and unpacking 2.4.5")).first, -1);
            return;
        }
        QCOMPARE(staged.updateError, UpdateError(UpdateError::unavailable));
        QCOMPARE(requests.size(), 0);
        QCOMPARE(treeSnapshot(stagingArea()), before);
        QCOMPARE(roomWarning(QStringLiteral("downloading and unpacking 2.4.5")),
                 std::make_pair(needed, free));
    }

    // Once the archive is whole, what its listing declares must fit beside it before anything
    // is unpacked: short of that, staging stops with its own verdict (not the unpacker's
    // refusal of a disk that ran full) and takes its folder with it.
    void roomBeforeUnpacking_data() {
        QTest::addColumn<qint64>("spare"); // bytes free beyond the declared ones
        QTest::addColumn<bool>("stages");
        // Whole pages per file, and the folders, take more than the declared bytes.
        QTest::newRow("room for the files and their pages") << qint64(4 << 20) << true;
        QTest::newRow("short of the declared bytes") << -2 * page << false;
    }
    void roomBeforeUnpacking() {
        QFETCH(qint64, spare);
        QFETCH(bool, stages);
        ScratchArea area;
        if (!area.reason.isEmpty())
            QSKIP(qPrintable(area.reason));
        const QString published = console->dataDirectory() + "/releases/Tallowbay-2.4.5.zip";
        const qint64 declared = declaredByPython(published);
        QVERIFY(declared > 0);
        const QString download = stagingArea() + QStringLiteral("/download.zip");
        QVERIFY(QFile::copy(published, download));
        QVERIFY(leaveFree(stagingArea(), declared + spare).isEmpty());
        const qint64 free = freeBytesAt(stagingArea());
        QVERIFY(stages || free < declared);
        Release release;
        release.version = QStringLiteral("2.4.5");

        QString bundle;
        std::optional<UpdateError> refused;
        try {
            bundle = stageDownloadedArchive(
                release, download, stagingArea(), resources, builtConstants().bundleIdentifier,
                unpackHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR)), {});
        } catch (const UpdateError& error) {
            refused = error;
        }

        if (stages) {
            QVERIFY(!refused);
            QVERIFY(QFileInfo(bundle + QStringLiteral("/Contents/MacOS/Tallowbay")).isFile());
            return;
        }
        QCOMPARE(refused, UpdateError(UpdateError::unavailable));
        QCOMPARE(entriesOf(stagingArea()), QStringList());
        const auto [needed, seen] = roomWarning(QStringLiteral("unpacking 2.4.5"));
        QCOMPARE(needed, declared);
        QVERIFY2(seen >= 0 && seen <= free, qPrintable(QString::number(seen)));
    }
};

QTEST_GUILESS_MAIN(DiskPreflightTest)
#include "test_disk_preflight.moc"
