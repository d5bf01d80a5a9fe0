// File operations of the bundle swap: removal never follows a link, a move never replaces
// what is at its destination, and a move to another file system keeps the bundle intact.
#include "core/errors.h"
#include "platform/file_system.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A small bundle with a nested executable, a link inside it and distinct modes.
void makeTree(const QString& root) {
    writeFile(root + QStringLiteral("/Contents/MacOS/Tallowbay"), "program");
    ::chmod(QFile::encodeName(root + QStringLiteral("/Contents/MacOS/Tallowbay")).constData(),
            0755);
    writeFile(root + QStringLiteral("/Contents/Info.plist"), "plist");
    ::chmod(QFile::encodeName(root + QStringLiteral("/Contents/Info.plist")).constData(), 0644);
    QFile::link(QStringLiteral("MacOS/Tallowbay"), root + QStringLiteral("/Contents/current"));
    ::chmod(QFile::encodeName(root + QStringLiteral("/Contents")).constData(), 0750);
}

} // namespace

class UpdaterFilesTest : public QObject {
    Q_OBJECT

private slots:
    void removalLeavesALinkedDirectoryAlone() {
        TempHome home;
        const QString outside = home.path() + QStringLiteral("/outside");
        writeFile(outside + QStringLiteral("/keep"), "keep");
        const QString bundle = home.path() + QStringLiteral("/Old.app");
        makeTree(bundle);
        QVERIFY(QFile::link(outside, bundle + QStringLiteral("/Contents/Resources")));
        QVERIFY(QFile::link(outside, home.path() + QStringLiteral("/Linked.app")));

        removeItem(bundle);
        removeItem(home.path() + QStringLiteral("/Linked.app"));
        QVERIFY(!QFileInfo::exists(bundle));
        QVERIFY(!QFileInfo(home.path() + QStringLiteral("/Linked.app")).isSymLink());
        QCOMPARE(readFile(outside + QStringLiteral("/keep")), QByteArray("keep"));
        QVERIFY_THROWS_EXCEPTION(PlatformError, removeItem(bundle)); // gone: reported
    }

    void moveAndCopyNeverReplaceTheirDestination() {
        TempHome home;
        const QString from = home.path() + QStringLiteral("/New.app");
        const QString to = home.path() + QStringLiteral("/Tallowbay.app");
        makeTree(from);
        QVERIFY(QDir().mkpath(to)); // even an empty directory stays
        QVERIFY_THROWS_EXCEPTION(PlatformError, moveItem(from, to));
        QVERIFY(QFileInfo::exists(from + QStringLiteral("/Contents/Info.plist")));

        const QString file = home.path() + QStringLiteral("/copy");
        writeFile(file, "there");
        QVERIFY_THROWS_EXCEPTION(
            PlatformError, copyFile(from + QStringLiteral("/Contents/MacOS/Tallowbay"), file));
        QCOMPARE(readFile(file), QByteArray("there"));
    }

    void movesABundleToAnotherFileSystem() {
        TempHome home;
        const QString scratch = home.path() + QStringLiteral("/Applications");
        QVERIFY(QDir().mkpath(scratch));
        if (const QString reason = mountScratch(scratch); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        ScopedMount mount(scratch);

        const QString from = home.path() + QStringLiteral("/Updates/Tallowbay.app");
        const QString to = scratch + QStringLiteral("/Tallowbay.app");
        makeTree(from);
        const auto before = treeSnapshot(from);
        moveItem(from, to);
        QCOMPARE(treeSnapshot(to), before); // contents, modes and the link kept
        QVERIFY(QFileInfo(to + QStringLiteral("/Contents/current")).isSymLink());
        QVERIFY(!QFileInfo::exists(from));
    }
};

QTEST_GUILESS_MAIN(UpdaterFilesTest)
#include "test_updater_files.moc"
