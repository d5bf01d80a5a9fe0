// File operations of the bundle swap: removal never follows a link, goes through trees of
// any depth and reports what cannot go, a move never replaces what is at its destination,
// and a move to another file system keeps the bundle intact.
#include "core/errors.h"
#include "platform/file_system.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A chain of depth nested folders named "d" below root, built through descriptors (its paths
// outgrow PATH_MAX), with a link to target and a file at its bottom. False on failure.
bool makeChain(const QString& root, int depth, const QString& target) {
    if (!QDir().mkpath(root))
        return false;
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        const int next = ::mkdirat(fd, "d", 0755) == 0
                             ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const bool made = ::symlinkat(QFile::encodeName(target).constData(), fd, "link") == 0 &&
                      ::mknodat(fd, "file", S_IFREG | 0644, 0) == 0;
    ::close(fd);
    return made;
}

// The highest descriptor number this process has open.
int highestOpenDescriptor() {
    int highest = 2;
    for (const QString& name :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        highest = std::max(highest, name.toInt());
    return highest;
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

    // A chain of 10,000 folders, its deepest paths nearly five times PATH_MAX long, goes with
    // only a few descriptors free; the link at its bottom goes as a link, its target stays.
    void removesTreesOfAnyDepthWithFewDescriptors() {
        TempHome home;
        const QString outside = home.path() + QStringLiteral("/outside");
        writeFile(outside + QStringLiteral("/keep"), "keep");
        const QString bundle = home.path() + QStringLiteral("/Deep.app");
        QVERIFY(makeChain(bundle, 10'000, outside));

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit few = saved;
        few.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 8);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &few), 0);
        QString error;
        try {
            removeItem(bundle);
        } catch (const PlatformError& e) {
            error = QString::fromUtf8(e.what());
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);

        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!QFileInfo::exists(bundle));
        QCOMPARE(readFile(outside + QStringLiteral("/keep")), QByteArray("keep"));
    }

    // What cannot go is reported, and everything else still goes: a mount point in the tree
    // (busy) stays, emptied, with nothing else around it; the clean-up form reports nothing.
    void removalReportsWhatCannotGo() {
        TempHome home;
        const QString bundle = home.path() + QStringLiteral("/Old.app");
        makeTree(bundle);
        const QString busy = bundle + QStringLiteral("/Contents/busy");
        QVERIFY(QDir().mkpath(busy));
        if (const QString reason = mountScratch(busy); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        ScopedMount mount(busy);
        writeFile(busy + QStringLiteral("/inside"), "x");
        writeFile(bundle + QStringLiteral("/Contents/Resources/after"), "x");

        QString error;
        try {
            removeItem(bundle);
        } catch (const PlatformError& e) {
            error = QString::fromUtf8(e.what());
        }
        QVERIFY2(error.endsWith(QString::fromUtf8(std::strerror(EBUSY))), qPrintable(error));
        const auto left = [&] {
            QStringList paths;
            QDirIterator it(bundle, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                paths << it.next().mid(bundle.size());
            paths.sort();
            return paths;
        };
        const QStringList mountPointOnly{QStringLiteral("/Contents"),
                                         QStringLiteral("/Contents/busy")};
        QCOMPARE(left(), mountPointOnly);
        removeQuietly(bundle);
        QCOMPARE(left(), mountPointOnly);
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
