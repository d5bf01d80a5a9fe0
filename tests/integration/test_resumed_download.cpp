// A release download cut short keeps its bytes, and the next attempt for the same release
// asks the stand-in console (real HTTPS) only for the rest; every answer that does not
// continue them as asked, and every kept part that cannot be trusted, ends in a whole
// download or a failure that leaves nothing behind. Through the agent, its own clock tells
// how old a kept part is.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "platform/file_system.h"
#include "support/agent_harness.h"
#include "support/staging_calls.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "update/downloads.h"
#include "update/kept_download.h"
#include "update/running_archive.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <sys/stat.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");

// The console's ETag of a published file (devkit/console/update_channel.py).
QString etagOf(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    const qint64 mtimeNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return QStringLiteral("\"%1-%2-%3\"")
        .arg(qulonglong(status.st_ino), 0, 16)
        .arg(qulonglong(status.st_size), 0, 16)
        .arg(qulonglong(mtimeNs), 0, 16);
}

// The console's Last-Modified of a published file (email.utils.formatdate, in GMT).
QString lastModifiedOf(const QString& path) {
    const QDateTime modified = QFileInfo(path).lastModified().toUTC();
    return QLocale::c().toString(modified, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

QStringList stagingEntries() {
    return QDir(stagingArea()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// What a successful stage of release leaves: the archive kept as the reference of later
// deltas, its record, and the staging folder.
QStringList afterStaging(const Release& release, const Staged& staged) {
    return {runningArchiveRecordName(release), runningArchiveName(release),
            QFileInfo(staged.bundle).dir().dirName()};
}

} // namespace

class ResumedDownloadTest : public QObject {
    Q_OBJECT

    StandInConsole* console = nullptr;

    QList<QJsonObject> archiveRequestsSince(qsizetype first,
                                            const QString& path = archivePath) const {
        QList<QJsonObject> found;
        const QList<QJsonObject> all = console->requests();
        for (qsizetype i = first; i < all.size(); ++i)
            if (all[i].value(QStringLiteral("path")).toString() == path)
                found.append(all[i]);
        return found;
    }

    // A first attempt cut after 60 % of the archive; the bytes it leaves.
    qint64 cutAtSixtyPercent(Downloads& downloads, const Release& release) {
        console->setFault(archivePath, {{"drop_after_share", 0.6}});
        const Staged cut = stage(downloads, release);
        console->clearFaults();
        if (!cut.bundle.isEmpty() || cut.platformError.isEmpty())
            return -1;
        return QFileInfo(stagingArea() + '/' + keptDownloadName(release)).size();
    }

private slots:
    void initTestCase() {
        console = new StandInConsole;
        QVERIFY2(console->start(), "the stand-in console did not start");
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
    }
    void cleanupTestCase() { delete console; }
    void init() { console->clearFaults(); }

    // The second attempt asks for the rest only, names the file by its ETag, and stages; the
    // tooltip's percentage starts where the kept part ends.
    void cutDownloadResumesWithTheRest() {
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        const qsizetype before = console->requests().size();
        const qint64 kept = cutAtSixtyPercent(downloads, release);
        // Bytes in flight when the connection went are lost: at most 60 % are kept.
        QVERIFY2(kept > 0 && kept <= qint64(release.size * 0.6), qPrintable(QString::number(kept)));
        const QJsonObject record = readJSON(stagingArea() + '/' + keptDownloadRecordName(release));
        QCOMPARE(record.value("bytes").toInteger(), kept);
        QCOMPARE(permissionBits(stagingArea() + '/' + keptDownloadRecordName(release)), 0600);

        QSignalSpy progress(&downloads, &Downloads::progress);
        const Staged staged = stage(downloads, release);
        QVERIFY2(!staged.bundle.isEmpty(), qPrintable(staged.platformError));
        QCOMPARE(stagingEntries(), afterStaging(release, staged));

        const QList<QJsonObject> requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests[0].contains("range"));
        QCOMPARE(requests[1].value("status").toInt(), 206);
        QCOMPARE(requests[1].value("range").toString(), QStringLiteral("bytes=%1-").arg(kept));
        QCOMPARE(requests[1].value("if_range").toString(),
                 etagOf(console->dataDirectory() + "/releases/Tallowbay-2.4.5.zip"));
        QCOMPARE(requests[1].value("bytes").toInteger(), release.size - kept);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first().first().toInt(), int(kept * 100 / release.size));
        QCOMPARE(progress.last().first().toInt(), 100);
    }

    // What the second attempt meets, and how many attempts a staged bundle takes; an attempt
    // that fails leaves nothing behind, so the next one is a whole download.
    void secondAttempts_data() {
        QTest::addColumn<QString>("spoil");       // done to the kept part before attempt two
        QTest::addColumn<QJsonObject>("fault");   // of the console during attempt two
        QTest::addColumn<bool>("asksForTheRest"); // attempt two sends a Range
        QTest::addColumn<int>("status");          // of attempt two's answer
        QTest::addColumn<bool>("stagesAtOnce");   // or it fails with invalidDownload
        QTest::newRow("the server ignores Range")
            << "" << QJsonObject{{"ignore_range", true}} << true << 200 << true;
        QTest::newRow("another Content-Range")
            << "" << QJsonObject{{"content_range", "bytes 0-99/100"}} << true << 206 << false;
        QTest::newRow("kept bytes altered on disk")
            << "alter" << QJsonObject() << true << 206 << false;
        QTest::newRow("no progress for 25 hours") << "age" << QJsonObject() << false << 200 << true;
        QTest::newRow("record missing") << "unrecord" << QJsonObject() << false << 200 << true;
        // Counts as no validator: the rest is asked for by Range alone.
        QTest::newRow("record with a 70,000-character validator")
            << "overlong" << QJsonObject() << true << 206 << true;
    }
    void secondAttempts() {
        QFETCH(QString, spoil);
        QFETCH(QJsonObject, fault);
        QFETCH(bool, asksForTheRest);
        QFETCH(int, status);
        QFETCH(bool, stagesAtOnce);
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        QVERIFY(cutAtSixtyPercent(downloads, release) > 0);
        const QString part = stagingArea() + '/' + keptDownloadName(release);
        const QString recordPath = stagingArea() + '/' + keptDownloadRecordName(release);
        if (spoil == "alter") {
            QFile file(part);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(1000);
            const char byte = file.read(1).at(0);
            file.seek(1000);
            file.write(QByteArray(1, char(byte ^ 0x5a)));
        } else if (spoil == "age") {
            QJsonObject record = readJSON(recordPath);
            record["progress_at"] = double(QDateTime::currentSecsSinceEpoch() - 25 * 3600);
            atomicJSON(record, recordPath);
        } else if (spoil == "overlong") {
            QJsonObject record = readJSON(recordPath);
            record["validator"] = QString(70'000, u'x');
            atomicJSON(record, recordPath);
        } else if (spoil == "unrecord") {
            QVERIFY(QFile::remove(recordPath));
        }

        const qsizetype before = console->requests().size();
        if (!fault.isEmpty())
            console->setFault(archivePath, fault);
        const Staged second = stage(downloads, release);
        console->clearFaults();
        QList<QJsonObject> requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].contains("range"), asksForTheRest);
        QCOMPARE(requests[0].value("status").toInt(), status);
        if (stagesAtOnce) {
            QVERIFY2(!second.bundle.isEmpty(), qPrintable(second.platformError));
            return;
        }
        QVERIFY2(second.updateError, qPrintable(second.platformError));
        QCOMPARE(*second.updateError, UpdateError(UpdateError::invalidDownload));
        QCOMPARE(stagingEntries(), QStringList());

        const Staged third = stage(downloads, release);
        QVERIFY2(!third.bundle.isEmpty(), qPrintable(third.platformError));
        requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests[1].contains("range"));
        QCOMPARE(requests[1].value("bytes").toInteger(), release.size);
    }

    // A server that names neither an ETag nor a Last-Modified: the cut part is kept all the
    // same, and the next attempt asks for the rest by Range alone. Should the file have
    // changed in between, the mix of the two fails the signed digest, the part goes, and the
    // attempt after it fetches the whole archive and stages.
    void resumesWithoutValidator_data() {
        QTest::addColumn<bool>("changedInBetween");
        QTest::newRow("the same file") << false;
        QTest::newRow("the file changed in between") << true;
    }
    void resumesWithoutValidator() {
        QFETCH(bool, changedInBetween);
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        const QString published = console->dataDirectory() + "/releases/Tallowbay-2.4.5.zip";
        const QByteArray original = readFile(published);
        QCOMPARE(qint64(original.size()), release.size);
        // The first attempt is served another file of the same size: its first bytes differ.
        if (changedInBetween) {
            QByteArray other = original;
            other[100] = char(other[100] ^ 0x5a);
            writeFile(published, other);
        }
        const qsizetype before = console->requests().size();
        console->setFault(archivePath, {{"no_validators", true}, {"drop_after_share", 0.6}});
        const Staged cut = stage(downloads, release);
        if (changedInBetween)
            writeFile(published, original);
        QVERIFY(cut.bundle.isEmpty());
        const qint64 kept = QFileInfo(stagingArea() + '/' + keptDownloadName(release)).size();
        QVERIFY2(kept > 100, qPrintable(cut.platformError));
        const QJsonObject record = readJSON(stagingArea() + '/' + keptDownloadRecordName(release));
        QCOMPARE(record.value("validator").toString(), QString());
        QCOMPARE(record.value("bytes").toInteger(), kept);

        console->setFault(archivePath, {{"no_validators", true}});
        const Staged second = stage(downloads, release);
        QList<QJsonObject> requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].value("range").toString(), QStringLiteral("bytes=%1-").arg(kept));
        QVERIFY(!requests[1].contains("if_range"));
        QCOMPARE(requests[1].value("status").toInt(), 206);
        QCOMPARE(requests[1].value("bytes").toInteger(), release.size - kept);
        if (!changedInBetween) {
            QVERIFY2(!second.bundle.isEmpty(), qPrintable(second.platformError));
            QCOMPARE(stagingEntries(), afterStaging(release, second));
            return;
        }
        QCOMPARE(second.updateError, UpdateError(UpdateError::invalidDownload));
        QCOMPARE(stagingEntries(), QStringList());

        const Staged third = stage(downloads, release);
        console->clearFaults();
        QVERIFY2(!third.bundle.isEmpty(), qPrintable(third.platformError));
        requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 3);
        QVERIFY(!requests[2].contains("range"));
        QCOMPARE(requests[2].value("status").toInt(), 200);
        QCOMPARE(requests[2].value("bytes").toInteger(), release.size);
    }

    // An ETag longer than 1 KiB of UTF-8 (each byte above 0x7F counts twice) is no validator:
    // the part is kept by its Last-Modified, and the next attempt asks for the rest with
    // that. An ETag within the bound names the part itself.
    void longEtags_data() {
        QTest::addColumn<QString>("etag");
        QTest::addColumn<bool>("namesThePart"); // the second attempt's If-Range is the ETag
        const auto quoted = [](qsizetype count, QChar character) {
            return QLatin1Char('"') + QString(count, character) + QLatin1Char('"');
        };
        QTest::newRow("70,000 characters") << quoted(69'998, u'x') << false;
        QTest::newRow("40,000 bytes above 0x7F") << quoted(40'000, QChar(0xe9)) << false;
        QTest::newRow("1,024 bytes") << quoted(1'022, u'x') << true;
        QTest::newRow("514 bytes, 1,026 of UTF-8") << quoted(512, QChar(0xe9)) << false;
    }
    void longEtags() {
        QFETCH(QString, etag);
        QFETCH(bool, namesThePart);
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        const qsizetype before = console->requests().size();
        console->setFault(archivePath, {{"etag", etag}, {"drop_after_share", 0.6}});
        const Staged cut = stage(downloads, release);
        QVERIFY(cut.bundle.isEmpty());
        QVERIFY2(!cut.platformError.contains("too long"), qPrintable(cut.platformError));
        const qint64 kept = QFileInfo(stagingArea() + '/' + keptDownloadName(release)).size();
        QVERIFY(kept > 0);

        console->setFault(archivePath, {{"etag", etag}});
        const Staged staged = stage(downloads, release);
        console->clearFaults();
        QVERIFY2(!staged.bundle.isEmpty(), qPrintable(staged.platformError));
        QCOMPARE(stagingEntries(), afterStaging(release, staged));
        const QList<QJsonObject> requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].value("range").toString(), QStringLiteral("bytes=%1-").arg(kept));
        const QString archive = console->dataDirectory() + "/releases/Tallowbay-2.4.5.zip";
        const QString ifRange = requests[1].value("if_range").toString();
        QVERIFY2(ifRange == (namesThePart ? etag : lastModifiedOf(archive)),
                 qPrintable(ifRange.left(80)));
        QCOMPARE(requests[1].value("status").toInt(), 206);
        QCOMPARE(requests[1].value("bytes").toInteger(), release.size - kept);
    }

    // Whatever sits at the names of kept parts and records goes before a download, a link
    // without its target (nor what the target holds), and the download goes through.
    void plantedEntriesGo_data() {
        QTest::addColumn<QString>("at");   // part, record, or another release's part
        QTest::addColumn<QString>("kind"); // folder, link to a folder, link to a file
        for (const char* at : {"part", "record", "other part"})
            for (const char* kind : {"folder", "link to a folder", "link to a file"})
                QTest::addRow("%s at the %s", kind, at) << QString(at) << QString(kind);
    }
    void plantedEntriesGo() {
        QFETCH(QString, at);
        QFETCH(QString, kind);
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release release = manifestOf(downloads);
        Release other;
        other.version = QStringLiteral("2.4.4");
        other.sha256 = QString(64, u'0');
        const QString name = at == "part"     ? keptDownloadName(release)
                             : at == "record" ? keptDownloadRecordName(release)
                                              : keptDownloadName(other);
        const QString planted = stagingArea() + '/' + name;
        const QString folder = home.path() + "/target-folder";
        const QString file = home.path() + "/target-file";
        writeFile(folder + "/inside", "kept");
        writeFile(file, "kept");
        makeDirectories(stagingArea());
        if (kind == "folder")
            writeFile(planted + "/inside", "planted");
        else
            QVERIFY(QFile::link(kind == "link to a file" ? file : folder, planted));

        const Staged staged = stage(downloads, release);
        QVERIFY2(!staged.bundle.isEmpty(), qPrintable(staged.platformError));
        QCOMPARE(stagingEntries(), afterStaging(release, staged));
        QCOMPARE(readFile(folder + "/inside"), QByteArray("kept"));
        QCOMPARE(readFile(file), QByteArray("kept"));
    }

    // The agent's update checks date a kept part and tell its age by the agent's clock (set
    // a month before the system's here): a check cut short keeps the part dated by it, and
    // the next check resumes the part while less than 24 hours have passed on that clock
    // without progress, and otherwise drops it and fetches the archive whole.
    void keptPartAgesByTheAgentsClock_data() {
        QTest::addColumn<double>("hoursLater");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("23 hours later") << 23.0 << true;
        QTest::newRow("25 hours later") << 25.0 << false;
    }
    void keptPartAgesByTheAgentsClock() {
        QFETCH(double, hoursLater);
        QFETCH(bool, resumes);
        AgentHarness h;
        h.clock.set(static_cast<double>(QDateTime::currentSecsSinceEpoch()) - 30 * 86'400);
        const Release release = manifestOf(h.agent->downloads());
        const QString recordPath = stagingArea() + '/' + keptDownloadRecordName(release);
        const qsizetype before = console->requests().size();

        console->setFault(archivePath, {{"drop_after_share", 0.6}});
        h.agent->checkNow();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 120'000);
        console->clearFaults();
        QVERIFY(!h.agent->staged);
        const qint64 kept = QFileInfo(stagingArea() + '/' + keptDownloadName(release)).size();
        QVERIFY(kept > 0);
        QCOMPARE(readJSON(recordPath).value("progress_at").toDouble(), h.clock.now());

        h.clock.advance(hoursLater * 3600);
        h.agent->checkNow();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 120'000);
        QVERIFY2(h.agent->staged, qPrintable(h.agent->updateLine->text()));
        const QList<QJsonObject> requests = archiveRequestsSince(before);
        QCOMPARE(requests.size(), 2);
        if (resumes) {
            QCOMPARE(requests[1].value("range").toString(), QStringLiteral("bytes=%1-").arg(kept));
            QCOMPARE(requests[1].value("status").toInt(), 206);
        } else {
            QVERIFY(!requests[1].contains("range"));
            QCOMPARE(requests[1].value("bytes").toInteger(), release.size);
        }
    }

    // A kept part of one release is no start for another: a newer manifest's download
    // removes it and fetches its own archive whole.
    void anotherReleaseDiscardsTheKeptPart() {
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const Release old = manifestOf(downloads);
        QVERIFY(cutAtSixtyPercent(downloads, old) > 0);
        QVERIFY(
            console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), QStringLiteral("2.4.6")));
        const Release newer = manifestOf(downloads);
        QCOMPARE(newer.version, QStringLiteral("2.4.6"));
        const qsizetype before = console->requests().size();
        const Staged staged = stage(downloads, newer); // its bundle says 2.4.5: refused
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        QCOMPARE(staged.updateError, UpdateError(UpdateError::invalidApp));
        const QList<QJsonObject> requests = archiveRequestsSince(before, QUrl(newer.url).path());
        QCOMPARE(requests.size(), 1);
        QVERIFY(std::none_of(requests.begin(), requests.end(),
                             [](const QJsonObject& r) { return r.contains("range"); }));
        QCOMPARE(stagingEntries(), QStringList());
    }
};

QTEST_MAIN(ResumedDownloadTest)
#include "test_resumed_download.moc"
