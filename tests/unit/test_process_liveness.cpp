#include "platform/linux/linux_process_control.h"

#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace tallowbay;

class ProcessLivenessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void liveAndEndedProcesses() {
        LinuxProcessControl processes;
        QVERIFY(processes.isAlive(::getpid()));
        // 0 names this process group, which answers signal 0 (-1 is checked below, where a
        // child makes sure there is another process to answer).
        QVERIFY(processes.isAlive(0));
        QVERIFY(!processes.isAlive(qint64(1) << 40));

        // An exited child that nobody has reaped yet still answers signal 0, but it has ended.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processes.isAlive(child), 5000);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        QVERIFY(!processes.isAlive(child));
    }

    void sleepingChildIsAlive() {
        LinuxProcessControl processes;
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        QVERIFY(processes.isAlive(child));
        // -1 names every process this one may signal: the child at least.
        QVERIFY(processes.isAlive(-1));
        processes.forceTerminate(child);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        QVERIFY(!processes.isAlive(child));
    }
};

QTEST_GUILESS_MAIN(ProcessLivenessTest)
#include "test_process_liveness.moc"
