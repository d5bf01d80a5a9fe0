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
        UniqueFd fd(-2);
        QVERIFY2(finishesPromptly(path, [&] { fd = openLog(path); }), "openLog blocked");
        const int opened = fd.get();
        fd.reset();
        if (reader >= 0)
            ::close(reader);
        QCOMPARE(opened, -1);
        QVERIFY(isFifo(path)); // left as it was
    }

    void deviceIsNotOpened() {
        TempHome home;
        const QString path = home.path() + "/worker.log";
        QVERIFY(QFile::link("/dev/null", path));
        const UniqueFd fd = openLog(path);
        QCOMPARE(fd.get(), -1);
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
        UniqueFd fd = openLog(path);
        QVERIFY(fd.get() >= 0);
        const int status = ::fcntl(fd.get(), F_GETFL);
        QCOMPARE(status & (O_ACCMODE | O_APPEND | O_NONBLOCK), O_WRONLY | O_APPEND);
        QCOMPARE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QCOMPARE(::write(fd.get(), "later\n", 6), ssize_t(6));
        fd.reset();
        QCOMPARE(readFile(target), QByteArray("earlier\nlater\n"));
    }
};

QTEST_GUILESS_MAIN(ServiceLogTest)
#include "test_service_log.moc"
