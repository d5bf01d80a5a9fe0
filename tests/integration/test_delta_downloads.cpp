// Staging a release through a delta from the kept archive, against the stand-in console over
// real HTTPS with the real fetch helper: 2.4.5's archive is kept, 2.4.6 is published with a
// delta from it. A good delta is fetched instead of the archive; a delta that is corrupt,
// made against another archive, cut short, decodes past the archive's size or is missing
// leads to the whole archive in the same call, and 2.4.6 is staged either way.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/paths.h"
#include "platform/bundle.h"
#include "platform/file_system.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "update/downloads.h"
#include "update/manifest.h"
#include "update/running_archive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <optional>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.6.zip");
const QString deltaPath = QStringLiteral("/updates/mac/Tallowbay-2.4.6-from-2.4.5.zst");

// Runs an operation of the channel from a task on this thread and waits for it with the
// event loop; the error's text when it throws.
template <typename T>
std::optional<T> await(const std::function<QCoro::Task<T>()>& operation, QString* error) {
    std::optional<T> value;
    bool done = false;
    auto task = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<T> running = operation();
            value = co_await running;
        } catch (const std::exception& thrown) {
            *error = QString::fromLocal8Bit(thrown.what());
        }
        done = true;
    };
    task();
    if (!QTest::qWaitFor([&] { return done; }, 120'000))
        qFatal("the channel operation never ended");
    return value;
}

QString sha256Of(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
}

} // namespace

class DeltaDownloadsTest : public QObject {
    Q_OBJECT

    StandInConsole* console = nullptr;
    QTemporaryDir dir;

    QString oldArchive() const { return dir.filePath(QStringLiteral("Tallowbay-2.4.5.zip")); }
    QString releases() const { return console->dataDirectory() + QStringLiteral("/releases"); }

    int gets(const QString& path, qsizetype since) const {
        int count = 0;
        const QList<QJsonObject> requests = console->requests();
        for (qsizetype i = since; i < requests.size(); ++i)
            if (requests[i].value(QLatin1String("path")).toString() == path)
                ++count;
        return count;
    }

    // The kept archive of the running 2.4.5, as staging 2.4.5 left it.
    void keep245() {
        Release running;
        running.version = QStringLiteral("2.4.5");
        running.sha256 = sha256Of(oldArchive());
        running.size = QFileInfo(oldArchive()).size();
        makeDirectories(stagingArea());
        const QString copy = joinPath(stagingArea(), QStringLiteral("release.zip"));
        QVERIFY(QFile::copy(oldArchive(), copy));
        QVERIFY(keepRunningArchive(stagingArea(), running, copy));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        console = new StandInConsole;
        QVERIFY2(console->start(), "the stand-in console did not start");
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        QVERIFY(QFile::copy(releases() + QStringLiteral("/Tallowbay-2.4.5.zip"), oldArchive()));
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_THIRD_BUNDLE_DIR), {},
                                 {QStringLiteral("--delta-from"), oldArchive()}));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("pristine"))));
        for (const char* name :
             {"latest.json", "Tallowbay-2.4.6.zip", "Tallowbay-2.4.6-from-2.4.5.zst"})
            QVERIFY(QFile::copy(releases() + QLatin1Char('/') + QLatin1String(name),
                                dir.filePath(QStringLiteral("pristine/")) + QLatin1String(name)));
    }
    void cleanupTestCase() { delete console; }

    void stagedThroughTheDeltaOrTheArchive_data() {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<int>("archiveFetches");
        QTest::newRow("good delta") << "pristine" << 0;
        QTest::newRow("corrupt delta") << "corrupt" << 1;
        QTest::newRow("delta of another base") << "wrong-base" << 1;
        QTest::newRow("truncated frame") << "truncated" << 1;
        QTest::newRow("output past the archive's size") << "oversized" << 1;
        QTest::newRow("no delta published") << "missing" << 1;
    }
    void stagedThroughTheDeltaOrTheArchive() {
        QFETCH(QString, spoil);
        QFETCH(int, archiveFetches);
        QProcess fixture;
        fixture.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(TALLOWBAY_SOURCE_DIR "/tests/support/delta_fixtures.py"),
                       spoil, dir.filePath(QStringLiteral("pristine")), releases(), oldArchive()});
        QVERIFY(fixture.waitForFinished(120'000));
        QVERIFY2(fixture.exitCode() == 0, fixture.readAllStandardError().constData());

        TempHome home;
        keep245();
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        QString error;
        const std::optional<Release> release =
            await<Release>([&] { return downloads.manifest(); }, &error);
        QVERIFY2(release, qPrintable(error));
        QCOMPARE(release->deltas.size(), 1);

        const qsizetype since = console->requests().size();
        const std::optional<QString> staged = await<QString>(
            [&] {
                return downloads.stage(*release, QStringLiteral(TALLOWBAY_BUNDLE_DIR) +
                                                     QStringLiteral("/Contents/Resources"));
            },
            &error);
        QVERIFY2(staged, qPrintable(error));
        QCOMPARE(readBundle(*staged)->shortVersion.toString(), QStringLiteral("2.4.6"));
        QCOMPARE(gets(deltaPath, since), 1);
        QCOMPARE(gets(archivePath, since), archiveFetches);

        // The archive just staged is the one kept now, and nothing of either download is left.
        const std::optional<RunningArchive> kept = findRunningArchive(stagingArea());
        QVERIFY(kept);
        QCOMPARE(kept->version, QStringLiteral("2.4.6"));
        QCOMPARE(sha256Of(kept->path), release->sha256);
        const QStringList left =
            QDir(stagingArea())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(left.size(), 3); // the staging folder, the kept archive and its record
        QVERIFY(left.filter(QStringLiteral(".running-2.4.5")).isEmpty());
    }

    // A kept archive that no delta names, or that no longer holds what its record says, is no
    // reference: the archive is fetched and the delta never asked for.
    void keptArchiveThatNoDeltaNamesIsNotUsed_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("other bytes, same size") << QByteArray("other");
        QTest::newRow("cut short") << QByteArray("short");
    }
    void keptArchiveThatNoDeltaNamesIsNotUsed() {
        QFETCH(QByteArray, content);
        QProcess fixture;
        fixture.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(TALLOWBAY_SOURCE_DIR "/tests/support/delta_fixtures.py"),
                       QStringLiteral("pristine"), dir.filePath(QStringLiteral("pristine")),
                       releases(), oldArchive()});
        QVERIFY(fixture.waitForFinished(120'000));
        QCOMPARE(fixture.exitCode(), 0);

        TempHome home;
        keep245();
        const std::optional<RunningArchive> kept = findRunningArchive(stagingArea());
        QVERIFY(kept);
        if (content == "other") {
            // A record naming another digest, as a kept archive of another build would.
            QByteArray bytes = readFile(kept->path);
            bytes[100] = static_cast<char>(bytes[100] ^ 1);
            Release other{QStringLiteral("2.4.5"), {}, QString(64, QLatin1Char('0')), bytes.size()};
            removeQuietly(kept->path);
            writeFile(joinPath(stagingArea(), QStringLiteral("release.zip")), bytes);
            QVERIFY(keepRunningArchive(stagingArea(), other,
                                       joinPath(stagingArea(), QStringLiteral("release.zip"))));
        } else {
            QFile file(kept->path);
            QVERIFY(file.resize(kept->size / 2));
        }

        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        QString error;
        const std::optional<Release> release =
            await<Release>([&] { return downloads.manifest(); }, &error);
        QVERIFY2(release, qPrintable(error));
        const qsizetype since = console->requests().size();
        const std::optional<QString> staged = await<QString>(
            [&] {
                return downloads.stage(*release, QStringLiteral(TALLOWBAY_BUNDLE_DIR) +
                                                     QStringLiteral("/Contents/Resources"));
            },
            &error);
        QVERIFY2(staged, qPrintable(error));
        QCOMPARE(gets(deltaPath, since), 0);
        QCOMPARE(gets(archivePath, since), 1);
    }
};

QTEST_GUILESS_MAIN(DeltaDownloadsTest)
#include "test_delta_downloads.moc"
