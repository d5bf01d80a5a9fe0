// The log cut and the log open against what may stand at a log's path: only a regular file
// (or a link to one) is cut or opened, and nothing else may block the caller.
#include "core/service_log.h"
#include "support/fifo.h"
#include "support/temp_home.h"

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

class ServiceLogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fifoIsNeitherCutNorOpened_data() {
        QTest::addColumn<bool>("withReader");
        QTest::newRow("no reader") << false;
        QTest::newRow("a reader holds it open") << true;
    }
    void fifoIsNeitherCutNorOpened() {
        QFETCH(bool, withReader);
        TempHome home;
        const QString path = home.path() + "/worker.log";
        QVERIFY(makeFifo(path));
        const int reader =
            withReader ? ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK) : -1;
        QCOMPARE(reader >= 0, withReader);

        QVERIFY2(finishesPromptly(path, [&] { cutLog(path); }), "cutLog blocked");
        int fd = -2;
        QVERIFY2(finishesPromptly(path, [&] { fd = openLog(path); }), "openLog blocked");
        if (fd >= 0)
            ::close(fd);
        if (reader >= 0)
            ::close(reader);
        QCOMPARE(fd, -1);
        QVERIFY(isFifo(path)); // left as it was
    }

    void deviceIsNotOpened() {
        TempHome home;
        const QString path = home.path() + "/worker.log";
        QVERIFY(QFile::link("/dev/null", path));
        const int fd = openLog(path);
        if (fd >= 0)
            ::close(fd);
        QCOMPARE(fd, -1);
    }

    // A link to a regular file still works: the target is appended to, through a blocking
    // descriptor (it becomes the service's output) that no other program inherits.
    void linkToRegularFileIsOpenedForAppending() {
        TempHome home;
        const QString target = home.path() + "/elsewhere.log";
        const QString path = home.path() + "/worker.log";
        writeFile(target, "earlier\n");
        QVERIFY(QFile::link(target, path));
        cutLog(path);
        const int fd = openLog(path);
        QVERIFY(fd >= 0);
        const int status = ::fcntl(fd, F_GETFL);
        QCOMPARE(status & (O_ACCMODE | O_APPEND | O_NONBLOCK), O_WRONLY | O_APPEND);
        QCOMPARE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QCOMPARE(::write(fd, "later\n", 6), ssize_t(6));
        ::close(fd);
        QCOMPARE(readFile(target), QByteArray("earlier\nlater\n"));
    }
};

QTEST_GUILESS_MAIN(ServiceLogTest)
#include "test_service_log.moc"
