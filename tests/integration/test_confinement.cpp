/*
 * Checks confineWrites() by running it in forked children, since a confinement taken on by the
 * test process itself would hold for the tests after it. The parent lays out a temporary tree
 * before forking, then waits and judges the child by its exit status alone. Assertions therefore
 * stay in the parent, while the child reports through ::_exit().
 */
#include "platform/confinement.h"
#include "platform/platform_error.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tallowbay;

namespace {

// Exit statuses of the confined child.
constexpr int unsupported = 100;
// Both statuses lie above 63, the sum of all six result bits, so neither can pass for a set of
// results.
constexpr int refusedToConfine = 101;

bool canOpen(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The newline before the name ties the match to the start of a line; an unreadable status file
// counts as false.
bool noNewPrivileges() {
    QFile status(QStringLiteral("/proc/self/status"));
    return status.open(QIODevice::ReadOnly) && status.readAll().contains("\nNoNewPrivs:\t1\n");
}

} // namespace

// A child confines itself and then tries writes in and out of what it was allowed; its exit
// status carries one bit per try that succeeded.
class ConfinementTest : public QObject {
    Q_OBJECT
private slots:
    void writesStayWhereAllowed_data() {
        QTest::addColumn<QString>("allowed"); // "file", "folder" or "" (nothing)
        QTest::addColumn<int>("expected");
        // Bits: 1 write the file, 2 truncate the file, 4 create in the folder,
        // 8 create beside them, 16 write another existing file, 32 no new privileges.
        QTest::newRow("the download file") << "file" << (1 | 2 | 32);
        // Expects 1 + 2 + 4 + 32 = 39: the grant covers the file already in the folder and new
        // ones, but nothing beside it.
        QTest::newRow("a folder") << "folder" << (1 | 2 | 4 | 32);
        QTest::newRow("nothing") << "" << 32;
    }
    void writesStayWhereAllowed() {
        QFETCH(QString, allowed);
        QFETCH(int, expected);
        QTemporaryDir root;
        const QString folder = root.filePath("Updates");
        QVERIFY(QDir().mkdir(folder));
        const QString file = folder + "/.download-x";
        const QString other = root.filePath("other");
        // Both files must exist before the fork: the child opens them without O_CREAT, so a
        // failure then means refusal, not absence.
        for (const QString& path : {file, other}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QString writable = allowed == "file" ? file : allowed == "folder" ? folder : "";

        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            try {
                if (confineWrites(writable) == WriteConfinement::unsupported)
                    ::_exit(unsupported);
            } catch (const PlatformError&) {
                ::_exit(refusedToConfine);
            }
            // The child leaves by ::_exit(), which runs no destructors, so its copy of root
            // doesn't delete the tree the parent still uses.
            int done = 0;
            done |= canOpen(file, O_WRONLY) ? 1 : 0;
            done |= canOpen(file, O_WRONLY | O_TRUNC) ? 2 : 0;
            done |= canOpen(folder + "/new", O_WRONLY | O_CREAT | O_EXCL) ? 4 : 0;
            done |= canOpen(root.filePath("beside"), O_WRONLY | O_CREAT | O_EXCL) ? 8 : 0;
            done |= canOpen(other, O_WRONLY) ? 16 : 0;
            done |= noNewPrivileges() ? 32 : 0;
            ::_exit(done);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == unsupported)
            QSKIP("the kernel offers no Landlock");
        QCOMPARE(WEXITSTATUS(status), expected);
    }

    void aMissingPathIsAnError() {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            try {
                // Any normal return, even one reporting unsupported, exits with 0 and fails the
                // test; only a PlatformError gives 101.
                confineWrites(QStringLiteral("/nonexistent/Updates/.download-x"));
                ::_exit(0);
            } catch (const PlatformError&) {
                ::_exit(refusedToConfine);
            }
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), refusedToConfine);
    }
};

QTEST_GUILESS_MAIN(ConfinementTest)
#include "test_confinement.moc"
