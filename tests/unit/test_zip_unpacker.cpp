// The release zip's structure reader and the platform's unpacker, on small archives made by
// tests/support/zip_fixtures.py: a valid one, and each way an archive can show one reader
// other entries than another.
#include "core/errors.h"
#include "platform/zip_listing.h"
#include "platform/zip_unpacker.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"
#include "support/zip_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

ZipRefusal listingRefusal(const QString& archive) {
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(archive));
    return readZipListing(file.readAll()).refusal;
}

// Unpacks archive into a new folder below home; whether it was accepted.
bool unpackInto(const QString& archive, const QString& folder) {
    if (!QDir().mkpath(folder))
        qFatal("cannot make %s", qPrintable(folder));
    try {
        unpackReleaseArchive(archive, folder);
        return true;
    } catch (const RefusedContent&) {
        return false;
    }
}

int umaskNow() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<int>(mask);
}

} // namespace

class ZipUnpackerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the reader lists of a valid archive, with or without data descriptors.
    void readerListsTheEntries_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "valid";
        QTest::newRow("data descriptors") << "descriptors";
        QTest::newRow("archive comment") << "comment";
    }
    void readerListsTheEntries() {
        QFETCH(QString, name);
        TempHome home;
        QFile file(zipFixture(home.path(), name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const ZipListing listing = readZipListing(file.readAll());
        QCOMPARE(listing.refusal, ZipRefusal::none);
        QStringList seen;
        for (const ZipEntry& entry : listing.entries)
            seen << QStringLiteral("%1 %2 %3 %4")
                        .arg(QString::fromUtf8(entry.name))
                        .arg(static_cast<int>(entry.kind))
                        .arg(entry.mode, 0, 8)
                        .arg(entry.size);
        const QStringList expected{
            "Tallowbay.app/ 1 40755 0",
            "Tallowbay.app/Contents/ 1 40755 0",
            "Tallowbay.app/Contents/Info.plist 0 100644 9",
            "Tallowbay.app/Contents/MacOS/ 1 40700 0",
            "Tallowbay.app/Contents/MacOS/Tallowbay 0 100755 1088",
            "Tallowbay.app/Contents/current 2 120777 15",
        };
        QCOMPARE(seen, expected);
    }

    // Each archive that zip readers may see differently, and what the reader says of it.
    // Cases the structure cannot show (sizes that only decompression reveals, link targets,
    // how another reader takes a foreign system's mode) are the unpacker's below.
    void readerRefusals_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<ZipRefusal>("refusal");
        QTest::newRow("bytes in front, offsets from the zip's start")
            << "prefix" << ZipRefusal::dataBeforeEntry;
        QTest::newRow("bytes in front, offsets from the file's start")
            << "offset-prefix" << ZipRefusal::dataBeforeEntry;
        QTest::newRow("bytes after the end record")
            << "trailing" << ZipRefusal::dataAfterCentralDirectory;
        QTest::newRow("local name differs from the central one")
            << "name-mismatch" << ZipRefusal::nameMismatch;
        QTest::newRow("Unicode Path field names another path")
            << "unicode-path" << ZipRefusal::unicodePathMismatch;
        QTest::newRow("Unicode Path field names the same path")
            << "unicode-path-same" << ZipRefusal::none;
        QTest::newRow("stored entry declares fewer bytes than it holds")
            << "stored-size-short" << ZipRefusal::dataBeforeEntry;
        QTest::newRow("set-user-ID") << "setuid" << ZipRefusal::setIdBits;
        QTest::newRow("set-group-ID") << "setgid" << ZipRefusal::setIdBits;
        QTest::newRow("sticky") << "sticky" << ZipRefusal::setIdBits;
        QTest::newRow("FIFO") << "fifo" << ZipRefusal::specialEntry;
        QTest::newRow("absolute name") << "absolute" << ZipRefusal::unsafeName;
        QTest::newRow("'..' in a name") << "dotdot" << ZipRefusal::unsafeName;
        QTest::newRow("one path twice") << "duplicate" << ZipRefusal::duplicateName;
    }
    void readerRefusals() {
        QFETCH(QString, name);
        QFETCH(ZipRefusal, refusal);
        TempHome home;
        QCOMPARE(listingRefusal(zipFixture(home.path(), name)), refusal);
    }

    // The bounds on the tree an archive unpacks to, at and one beyond each: a path's depth,
    // and its folders, whether entries name them (counted once with what their files imply)
    // or only the paths of a few deep files imply them.
    void readerBoundsTheTree_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<ZipRefusal>("refusal");
        const auto sized = [](const char* kind, int count) {
            return QStringLiteral("%1-%2").arg(QLatin1String(kind)).arg(count);
        };
        QTest::newRow("path at the depth bound")
            << sized("depth", zipMaxPathDepth) << ZipRefusal::none;
        QTest::newRow("path one deeper")
            << sized("depth", zipMaxPathDepth + 1) << ZipRefusal::tooDeep;
        QTest::newRow("named folders at the bound")
            << sized("folders", zipMaxFolders) << ZipRefusal::none;
        QTest::newRow("one named folder more")
            << sized("folders", zipMaxFolders + 1) << ZipRefusal::tooManyFolders;
        QTest::newRow("implied folders at the bound")
            << sized("chains", zipMaxFolders) << ZipRefusal::none;
        QTest::newRow("one implied folder more")
            << sized("chains", zipMaxFolders + 1) << ZipRefusal::tooManyFolders;
    }
    void readerBoundsTheTree() {
        QFETCH(QString, name);
        QFETCH(ZipRefusal, refusal);
        TempHome home;
        QCOMPARE(listingRefusal(zipFixture(home.path(), name)), refusal);
    }

    void readerRefusesWhatIsNoZip() {
        QCOMPARE(readZipListing(QByteArrayView()).refusal, ZipRefusal::notZip);
        QCOMPARE(readZipListing(QByteArray(4096, 'x')).refusal, ZipRefusal::notZip);
        // An end record alone is an empty archive; with a byte in front it is not.
        const QByteArray endRecord = QByteArray::fromHex("504b0506") + QByteArray(18, '\0');
        QCOMPARE(readZipListing(endRecord).refusal, ZipRefusal::none);
        QCOMPARE(readZipListing("x" + endRecord).refusal, ZipRefusal::dataBeforeEntry);
        // The last signature near the end decides, even without a whole record after it.
        QCOMPARE(readZipListing(endRecord + QByteArray::fromHex("504b050600")).refusal,
                 ZipRefusal::notZip);
    }

    // A valid archive unpacks to exactly its entries, with their permission bits less the
    // umask and the link as stored.
    void unpacksAValidArchive() {
        TempHome home;
        const QString folder = home.path() + QStringLiteral("/staged");
        QVERIFY(unpackInto(zipFixture(home.path(), QStringLiteral("descriptors")), folder));
        const int mask = umaskNow();
        const auto bits = [&](int mode) { return QString::number(mode & ~mask, 8); };
        const auto hash = [](const QByteArray& bytes) {
            return QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        };
        const QMap<QString, QString> expected{
            {"/Tallowbay.app", bits(0755) + " dir"},
            {"/Tallowbay.app/Contents", bits(0755) + " dir"},
            {"/Tallowbay.app/Contents/Info.plist", bits(0644) + " file " + hash("<plist/>\n")},
            {"/Tallowbay.app/Contents/MacOS", bits(0700) + " dir"},
            {"/Tallowbay.app/Contents/MacOS/Tallowbay",
             bits(0755) + " file " + hash(QByteArray("#!/bin/sh\nexit 0\n").repeated(64))},
            {"/Tallowbay.app/Contents/current", bits(0755) + " link MacOS/Tallowbay"},
        };
        QCOMPARE(treeSnapshot(folder), expected);
    }

    // Names flagged as UTF-8 land on disk exactly as stored, whatever the process's locale:
    // a composed and a decomposed accent stay two different names.
    void utf8NamesAreKeptByteForByte() {
        TempHome home;
        const QString folder = home.path() + QStringLiteral("/staged");
        QVERIFY(unpackInto(zipFixture(home.path(), QStringLiteral("utf8-names")), folder));
        QStringList names;
        const QString contents = folder + QStringLiteral("/Tallowbay.app/Contents");
        for (const QString& name : QDir(contents).entryList(QDir::Files | QDir::NoSymLinks))
            names << QString::fromLatin1(QFile::encodeName(name).toHex());
        names.sort();
        const QStringList expected{"496e666f2e706c697374", "63616665cc81", "636166c3a9",
                                   "e9858de7bdae"};
        QCOMPARE(names, expected);
    }

    // Every archive the unpacker must refuse on its own, whatever checked it before. Nothing
    // lands outside the folder, and no file holds more than its entry declares.
    void unpackerRefusals_data() {
        QTest::addColumn<QString>("name");
        for (const char* name :
             {"prefix", "offset-prefix", "trailing", "name-mismatch", "unicode-path", "setuid",
              "setgid", "sticky", "fifo", "absolute", "dotdot", "duplicate", "deflated-size-short",
              "link-outside", "write-through-link", "kind-disagrees"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void unpackerRefusals() {
        QFETCH(QString, name);
        TempHome home;
        const QString archive = zipFixture(home.path(), name);
        const QString folder = home.path() + QStringLiteral("/deep/er/staged");
        QVERIFY(!unpackInto(archive, folder));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/deep/er/escaped")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/Tallowbay.app")));
        // Declared 100 bytes, inflates to 4 MiB.
        if (name == "deflated-size-short")
            QVERIFY(QFileInfo(folder + QStringLiteral("/Tallowbay.app/Contents/big")).size() <=
                    100);
    }

    // The listing is what the unpacker follows: not the file's own names when its folder
    // holds a link by the same name.
    void existingLinkIsNeverFollowed() {
        TempHome home;
        const QString folder = home.path() + QStringLiteral("/staged");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/elsewhere")));
        QVERIFY(QFile::link(home.path() + QStringLiteral("/elsewhere"),
                            folder + QStringLiteral("/Tallowbay.app")));
        QVERIFY(!unpackInto(zipFixture(home.path(), QStringLiteral("valid")), folder));
        QCOMPARE(QDir(home.path() + QStringLiteral("/elsewhere"))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(ZipUnpackerTest)
#include "test_zip_unpacker.moc"
