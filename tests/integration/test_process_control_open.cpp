// Opening an application bundle on Linux: the bundle's executable starts detached, in a
// session of its own, with output to the null device, and the opener keeps no child behind.
#include "core/errors.h"
#include "platform/linux/linux_process_control.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"

#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString otherIdentifier = QStringLiteral("test.fixture.other");

// Reads the parent from the "PPid:" line of /proc/<pid>/status. mid(5) drops the label and
// trimmed() the tab behind it, so "PPid:\t42" gives 42. Without such a line the result is -1,
// which is no process's id.
qint64 parentOf(qint64 pid) {
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("PPid:"))
            return line.mid(5).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

// The waitpid(-1) checks below look at every child of the test process, so a test added here must
// reap its own children, or those checks fail in the tests that run after it.
class ProcessControlOpenTest : public QObject {
    Q_OBJECT

    LinuxProcessControl processes;

private slots:
    void startsTheBundleExecutableDetached() {
        TempHome home;
        const QString bundle = home.path() + QStringLiteral("/Apps/Fixture.app");
        makeBundle(bundle, otherIdentifier, QStringLiteral("<string>1.0.0</string>"),
                   QStringLiteral(TALLOWBAY_PROBATION_APP), QStringLiteral("silent"));

        processes.openApplication(bundle + QStringLiteral("/")); // a trailing slash is fine
        // The opener already reaped its intermediate child: it has no child at all now.
        int status = 0;
        // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has exited
        // but was not reaped. Only -1 with ECHILD proves there is no child of either kind.
        QCOMPARE(::waitpid(-1, &status, WNOHANG), -1);
        QCOMPARE(errno, ECHILD);

        // The detached program is no child that could be waited for, so its launch record is
        // polled for.
        QTRY_COMPARE_WITH_TIMEOUT(fixtureLaunches(home.path()).size(), 1, 10000);
        const FixtureLaunch launch = fixtureLaunches(home.path()).first();
        QCOMPARE(launch.bundle, bundle);
        QVERIFY(processes.isAlive(launch.pid));
        QVERIFY(parentOf(launch.pid) != ::getpid());
        QVERIFY(::getsid(static_cast<pid_t>(launch.pid)) != ::getsid(0));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/fd/1").arg(launch.pid)).symLinkTarget(),
                 QStringLiteral("/dev/null"));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/fd/2").arg(launch.pid)).symLinkTarget(),
                 QStringLiteral("/dev/null"));
        // Nothing ties the detached program's life to this process; it has to be stopped here,
        // while the temporary home still exists.
        stopFixtures(home.path());
    }

    void refusesWhatIsNotAUsableBundle_data() {
        QTest::addColumn<QByteArray>("plist"); // empty: no Info.plist at all
        QTest::addColumn<bool>("withExecutable");
        QTest::addColumn<bool>("platformError"); // else RefusedContent
        QTest::newRow("no Info.plist") << QByteArray() << true << false;
        QTest::newRow("not a plist")
            << QByteArray("{\"CFBundleExecutable\":\"Tallowbay\"}") << true << false;
        // From Contents/MacOS the four steps up lead to Contents, Broken.app, the home and the
        // home's parent, so the path leaves the bundle.
        QTest::newRow("executable outside the bundle")
            << infoPlist(otherIdentifier, {}, QStringLiteral("../../../../bin/true")) << true
            << false;
        QTest::newRow("no executable named")
            << infoPlist(otherIdentifier, {}, QString()) << true << false;
        // This row and the next share one plist and differ only in the file: absent, the bundle is
        // refused; present without execute permission, the failure is a PlatformError.
        QTest::newRow("executable missing") << infoPlist(otherIdentifier, {}) << false << false;
        QTest::newRow("executable cannot run") << infoPlist(otherIdentifier, {}) << true << true;
    }
    void refusesWhatIsNotAUsableBundle() {
        QFETCH(QByteArray, plist);
        QFETCH(bool, withExecutable);
        QFETCH(bool, platformError);
        TempHome home;
        const QString bundle = home.path() + QStringLiteral("/Broken.app");
        QVERIFY(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
        if (!plist.isEmpty())
            writeFile(bundle + QStringLiteral("/Contents/Info.plist"), plist);
        if (withExecutable) // mode 0644: present, but not executable
            writeFile(bundle + QStringLiteral("/Contents/MacOS/Tallowbay"), "#!/bin/sh\n");

        // Two flags, so that a call that throws nothing fails too: both stay false, and one of the
        // comparisons below expects true.
        bool sawPlatformError = false;
        bool sawRefusal = false;
        try {
            processes.openApplication(bundle);
        } catch (const RefusedContent&) {
            sawRefusal = true;
        } catch (const PlatformError&) {
            sawPlatformError = true;
        }
        QCOMPARE(sawPlatformError, platformError);
        QCOMPARE(sawRefusal, !platformError);
        int status = 0;
        QCOMPARE(::waitpid(-1, &status, WNOHANG), -1); // nothing left behind on failure either
    }

    void launchDetachedReportsAProgramThatCannotStart() {
        // The failed start has to reach the caller as an exception, although the program would
        // have run detached from it.
        QVERIFY_THROWS_EXCEPTION(PlatformError,
                                 processes.launchDetached(QStringLiteral("/nonexistent/program"),
                                                          {QStringLiteral("--apply-update")}));
    }
};

QTEST_GUILESS_MAIN(ProcessControlOpenTest)
#include "test_process_control_open.moc"
