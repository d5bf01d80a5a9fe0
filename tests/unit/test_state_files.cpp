/*
 * Checks how JSON state files are read and written, how markers and leftovers are removed, and
 * where the folders lie. Reading answers an empty object for whatever it cannot use, while
 * atomicJSON() throws PlatformError when it fails; the marker calls pass over errors. Writing goes
 * through a working file beside the target that is renamed into place, so several tests list the
 * folder afterwards to see what is left. Each test builds its files under its own TempHome.
 */
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/fifo.h"
#include "support/temp_home.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A JSON object of exactly size bytes: {"a":"xx…x"}.
QByteArray objectOfSize(qint64 size) {
    // The frame around the text takes 8 bytes, six before it and two after, so size has to be at
    // least 8. A size of 10 gives {"a":"xx"}.
    return "{\"a\":\"" + QByteArray(size - 8, 'x') + "\"}";
}

// Asks about the name itself and does not follow a link, so a dangling link counts as present,
// where QFile::exists() would say it is missing.
bool lexists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

class StateFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every row has to read as the empty object, without an exception and without blocking.
    // "missing" and "empty" share their content and differ in whether a file is there.
    void readToleratesBadFiles_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind"); // what stands at the path
        QTest::newRow("missing") << QByteArray() << "missing";
        QTest::newRow("empty") << QByteArray() << "file";
        QTest::newRow("empty array") << QByteArray("[]") << "file";
        QTest::newRow("bare number") << QByteArray("42") << "file";
        QTest::newRow("bare string") << QByteArray("\"x\"") << "file";
        QTest::newRow("truncated object") << QByteArray("{\"a\":1") << "file";
        QTest::newRow("invalid utf-8") << QByteArray("{\"a\":\"\xff\xfe\"}") << "file";
        QTest::newRow("invalid utf-8 in key") << QByteArray("{\"\xc3\":1}") << "file";
        // Valid JSON, so its size is the one ground for refusing it.
        QTest::newRow("valid object one byte over the cap")
            << objectOfSize(stateFileReadCap + 1) << "file";
        // Opening a FIFO for reading normally waits for a writer, which is why the read below runs
        // under finishesPromptly().
        QTest::newRow("FIFO without a writer") << QByteArray() << "fifo";
        QTest::newRow("FIFO whose writer holds an object") << QByteArray(R"({"at":1})") << "fifo";
        QTest::newRow("link to /dev/zero") << QByteArray() << "/dev/zero";
    }
    void readToleratesBadFiles() {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        TempHome home;
        const QString path = home.path() + "/state.json";
        int writer = -1;
        QVERIFY(placeFileStandIn(kind, path, content, writer));
        // Starts out filled, so the comparison with an empty object at the end also proves that
        // the read has replaced it.
        QJsonObject read{{"not", "read"}};
        QVERIFY2(finishesPromptly(path, [&] { read = readJSON(path); }), "readJSON blocked");
        // Closed after the read, so that a FIFO's bytes are still waiting while readJSON() runs.
        if (writer >= 0)
            ::close(writer);
        QCOMPARE(read, QJsonObject());
    }

    // Small files take one read, larger ones the general reader: an object on either side
    // of that line reads whole.
    void readAcceptsObjectsAroundTheSingleReadSize_data() {
        QTest::addColumn<qint64>("size");
        const auto single = qint64(stateFileSingleReadBytes);
        QTest::newRow("one byte less") << single - 1;
        QTest::newRow("exactly") << single;
        QTest::newRow("one byte more") << single + 1;
    }
    // A refused file would read as an empty object, whose "a" has length 0, so the length shows
    // that the object was both accepted and complete.
    void readAcceptsObjectsAroundTheSingleReadSize() {
        QFETCH(qint64, size);
        TempHome home;
        const QString path = home.path() + "/state.json";
        writeFile(path, objectOfSize(size));
        QCOMPARE(readJSON(path).value("a").toString().size(), size - 8);
    }

    // The cap is inclusive: an object of exactly stateFileReadCap bytes is read, and the bad-file
    // rows show that one byte more is not.
    void readAcceptsAnObjectUpToTheCapAndThroughALink() {
        TempHome home;
        const QString path = home.path() + "/state.json";
        const QByteArray largest = objectOfSize(stateFileReadCap);
        writeFile(path, largest);
        QCOMPARE(readJSON(path).value("a").toString().size(), largest.size() - 8);

        writeFile(path, R"({"a":1})");
        QVERIFY(QFile::link(path, home.path() + "/link.json"));
        QCOMPARE(readJSON(home.path() + "/link.json"), QJsonObject({{"a", 1}}));
    }

    void readOfDirectoryIsEmpty() {
        TempHome home;
        QCOMPARE(readJSON(home.path()), QJsonObject());
    }

    // Compares with Qt's own parse of the same text and then checks one decoded value, as "\/" is
    // JSON's optional escape for a plain slash.
    void readKeepsNestedObject() {
        TempHome home;
        const QString path = home.path() + "/state.json";
        const QByteArray text = R"({"a":[1,[2,{"b":null}]],"c":{"d":"\/e","f":1.5},"g":true})";
        writeFile(path, text);
        const QJsonObject read = readJSON(path);
        QCOMPARE(read, QJsonDocument::fromJson(text).object());
        QCOMPARE(read.value("c").toObject().value("d").toString(), QStringLiteral("/e"));
    }

    void integerAndFractionReadAlike() {
        TempHome home;
        writeFile(home.path() + "/a.json", R"({"at":1700000000})");
        writeFile(home.path() + "/b.json", R"({"at":1700000000.0})");
        QCOMPARE(readJSON(home.path() + "/a.json").value("at").toDouble(),
                 readJSON(home.path() + "/b.json").value("at").toDouble());
    }

    // Neither .config nor the folder below it exists at first. The write has to create both with
    // 0700 and the file with 0600, and it puts out compact JSON without a line break at the end.
    void writeCreatesPrivateDirectoriesAndFile() {
        TempHome home;
        const QString path = configFilePath(configRoot(), Service::worker);
        atomicJSON(QJsonObject{{"chat_provider", "openai"}}, path);
        QCOMPARE(permissionBits(home.path() + "/.config"), 0700);
        QCOMPARE(permissionBits(configRoot()), 0700);
        QCOMPARE(permissionBits(path), 0600);
        QCOMPARE(readFile(path), QByteArray(R"({"chat_provider":"openai"})"));
    }

    void writeLeavesExistingDirectoryAlone() {
        TempHome home;
        QDir().mkpath(home.path() + "/shared");
        // Set explicitly to 0750, because the mode mkpath() leaves depends on the umask. The write
        // must not narrow a folder it did not create.
        QFile::setPermissions(home.path() + "/shared",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                  QFileDevice::ExeGroup);
        atomicJSON(QJsonObject{{"a", 1}}, home.path() + "/shared/x.json");
        QCOMPARE(permissionBits(home.path() + "/shared"), 0750);
    }

    void overwriteReplacesWholeFileAndLeavesNoTemporary() {
        TempHome home;
        const QString dir = home.path() + "/d";
        const QString path = dir + "/s.json";
        // The old text is over 4000 bytes and the new one 9, so a write in place without
        // truncation would leave a tail behind.
        atomicJSON(QJsonObject{{"old", QString(4000, 'x')}}, path);
        // Makes the old file 0604. The new one has to come out as 0600, so the mode is not carried
        // over from the file it replaces.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadOther);
        atomicJSON(QJsonObject{{"new", 1}}, path);
        QCOMPARE(readFile(path), QByteArray(R"({"new":1})"));
        QCOMPARE(permissionBits(path), 0600);
        // Working files begin with a dot, so the listing has to include hidden names to notice
        // one.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"s.json"});
    }

    // A writer killed mid-way leaves its working file; the next write of the same file removes
    // it once its writer has ended, and nothing else.
    void writeRemovesWorkingFilesOfEndedWriters() {
        TempHome home;
        QProcess ended;
        ended.start(QStringLiteral("/bin/true"));
        QVERIFY(ended.waitForStarted());
        // Taken while QProcess still counts the program as running; after waitForFinished()
        // processId() answers 0.
        const QString dead = QString::number(ended.processId());
        // Waiting also collects the ended child. Until then its process id would still be in use
        // and its files would look like those of a live writer.
        QVERIFY(ended.waitForFinished());
        // The parent of this test serves as a process that is still running and is not the writer
        // itself.
        const QString live = QString::number(::getppid());
        const QString path = home.path() + "/s.json";
        // Both kinds of working file go, "tmp" and "previous". The part after the process id may
        // be of any length here, "Ab12Cd" or "9f".
        const QStringList removed{".s.json.tmp-" + dead + "-Ab12Cd",
                                  ".s.json.previous-" + dead + "-9f"};
        const QStringList kept{".s.json.tmp-" + live + "-Ab12Cd",   // its writer still runs
                               ".s.json.tmp-" + dead,               // not a working file
                               ".s.json.fixture",                   // someone else's
                               ".t.json.tmp-" + dead + "-Ab12Cd",   // another file's
                               ".s.json.tmp-" + dead + "x-Ab12Cd"}; // not a process id
        for (const QString& name : removed + kept)
            writeFile(home.path() + "/" + name, "partial");

        atomicJSON(QJsonObject{{"a", 1}}, path);

        // Sorted because the listing below comes in name order and QCOMPARE on lists minds the
        // order.
        QStringList expected = kept;
        expected.append("s.json");
        expected.sort();
        QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        // Ties the names made up above to the real ones: for process 4321 the prefix ends in
        // "/.s.json.tmp-4321-".
        QVERIFY(workingFilePrefix(path, "tmp")
                    .endsWith("/.s.json.tmp-" + QString::number(::getpid()) + "-"));
    }

    void sameObjectGivesSameBytes() {
        TempHome home;
        // The two objects hold the same pairs inserted in different orders, in the nested object
        // too. QJsonObject keeps its keys sorted, so the files come out equal: alpha, mid, zeta.
        QJsonObject a{{"zeta", 1}, {"alpha", QJsonObject{{"y", true}, {"b", "t/u"}}}, {"mid", 2.5}};
        QJsonObject b;
        b.insert("mid", 2.5);
        b.insert("alpha", QJsonObject{{"b", "t/u"}, {"y", true}});
        b.insert("zeta", 1);
        atomicJSON(a, home.path() + "/a.json");
        atomicJSON(b, home.path() + "/b.json");
        const QByteArray bytes = readFile(home.path() + "/a.json");
        QCOMPARE(bytes, readFile(home.path() + "/b.json"));
        QCOMPARE(bytes, QByteArray(R"({"alpha":{"b":"t/u","y":true},"mid":2.5,"zeta":1})"));
    }

    // Follows the path of a settings change: read the whole object, alter the keys concerned,
    // write it all back. Keys the caller does not know survive because it starts from what was
    // read and not from a new object.
    void mergeWriterKeepsUnknownKeys() {
        TempHome home;
        const QString path = configFilePath(configRoot(), Service::worker);
        writeFile(path, R"({"worker_token":"t","custom_setting":{"x":[1,2]},"mode":"m"})");
        QJsonObject object = readJSON(path);
        object.insert("chat_provider", "deepseek");
        object.remove("mode");
        atomicJSON(object, path);
        const QJsonObject after = readJSON(path);
        QCOMPARE(after.value("custom_setting"), QJsonValue(QJsonObject{{"x", QJsonArray{1, 2}}}));
        QCOMPARE(after.value("worker_token").toString(), QStringLiteral("t"));
        QVERIFY(!after.contains("mode"));
    }

    void writeFailureThrowsAndKeepsOldContent() {
        TempHome home;
        // A regular file stands where the parent folder should be, so the folder cannot be made
        // and the write has to throw.
        writeFile(home.path() + "/file", "not a directory");
        QVERIFY_THROWS_EXCEPTION(PlatformError,
                                 atomicJSON(QJsonObject{{"a", 1}}, home.path() + "/file/x.json"));

        // A directory standing where the file should go: the rename fails, nothing is left.
        const QString path = home.path() + "/dir.json";
        QDir().mkpath(path + "/inside");
        QVERIFY_THROWS_EXCEPTION(PlatformError, atomicJSON(QJsonObject{{"a", 1}}, path));
        // Lists files without folders, so dir.json does not appear; a working file left by the
        // failed rename would.
        QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"file"});
    }

    void markersIgnoreErrors() {
        TempHome home;
        writeEmptyMarker(home.path() + "/missing-dir/drain"); // no directory: ignored
        QVERIFY(!QFile::exists(home.path() + "/missing-dir/drain"));
        writeEmptyMarker(home.path() + "/drain");
        QVERIFY(QFile::exists(home.path() + "/drain"));
        // The marker is an empty file, so there is nothing in it to read beyond its being there.
        QCOMPARE(QFileInfo(home.path() + "/drain").size(), 0);
        removeQuietly(home.path() + "/drain");
        removeQuietly(home.path() + "/drain"); // already gone: ignored
        QVERIFY(!QFile::exists(home.path() + "/drain"));
    }

    // Whatever stands at the path goes, as a file manager removes it; links are removed
    // themselves and never followed, so what lies outside survives.
    void removeQuietlyRemovesWhateverIsThere_data() {
        QTest::addColumn<QString>("kind");
        // The same text names the row and selects the branch below, so a new kind needs a branch
        // of its own too.
        for (const char* kind : {"file", "empty directory", "directory tree", "link to directory",
                                 "link to file", "dangling link", "fifo"})
            QTest::newRow(kind) << kind;
    }
    void removeQuietlyRemovesWhateverIsThere() {
        QFETCH(QString, kind);
        TempHome home;
        const QString outside = home.path() + "/outside";
        // This file lies outside the path to be removed, and four kinds lead to it by a link. It
        // would be lost if removal followed links.
        writeFile(outside + "/keep", "kept");
        const QString path = home.path() + "/session/probation";
        // Made beforehand because neither a link nor a FIFO creates the folders above it.
        QVERIFY(QDir().mkpath(home.path() + "/session"));
        if (kind == "file") {
            writeFile(path, "");
        } else if (kind == "empty directory") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "directory tree") {
            // The tree mixes depth, a hidden name, a FIFO and links to both a folder and a file.
            // The FIFO has to be unlinked without being opened, as opening it could block.
            writeFile(path + "/a/b/c/file", "x");
            writeFile(path + "/.hidden", "x");
            QVERIFY(makeFifo(path + "/a/fifo"));
            QVERIFY(QFile::link(outside, path + "/a/b/link-to-outside"));
            QVERIFY(QFile::link(outside + "/keep", path + "/link-to-file"));
        } else if (kind == "link to directory") {
            QVERIFY(QFile::link(outside, path));
        } else if (kind == "link to file") {
            QVERIFY(QFile::link(outside + "/keep", path));
        } else if (kind == "dangling link") {
            QVERIFY(QFile::link(home.path() + "/nowhere", path));
        } else if (kind == "fifo") {
            QVERIFY(makeFifo(path));
        }
        // Proves that the setup worked, so the check after the removal cannot pass just because
        // nothing was there. A dangling link needs lexists() for this.
        QVERIFY(lexists(path));

        removeQuietly(path);
        QVERIFY(!lexists(path));
        QCOMPARE(readFile(outside + "/keep"), QByteArray("kept"));
        // QDir::System makes the listing include FIFOs, which QDir otherwise leaves out.
        QCOMPARE(
            QDir(home.path() + "/session")
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
            QStringList());
    }

    // The expected paths are written out and not built from one another, so a moved folder shows
    // up here; files kept from earlier runs would no longer be found.
    void locations() {
        TempHome home;
        const QString h = home.path();
        QCOMPARE(supportDirectory(), h + "/Library/Application Support/Tallowbay");
        QCOMPARE(sessionDirectory(), h + "/Library/Application Support/Tallowbay/Session");
        QCOMPARE(configRoot(), h + "/.config/tallowbay");
        // Depends on the root it is given and not on the home folder.
        QCOMPARE(pythonURL("/R"), QStringLiteral("/R/runtime/x86_64/python/bin/python3.12"));
    }
};

QTEST_GUILESS_MAIN(StateFilesTest)
#include "test_state_files.moc"
