// The Linux side of the lifecycle: termination signals become requests on the main thread,
// and a later copy brings the running agent forward over its activation socket.
#include "core/constants.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/termination_signals.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace tallowbay;

class LifecyclePlatformTest : public QObject {
    Q_OBJECT

    static sighandler_t currentHandler(int s) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        return now.sa_handler;
    }

private slots:
    void signalsBecomeRequests_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signalsBecomeRequests() {
        QFETCH(int, signalNumber);
        {
            TerminationSignals signals_;
            QVERIFY(signals_.isActive());
            QSignalSpy requested(&signals_, &TerminationSignals::requested);
            QVERIFY(::kill(::getpid(), signalNumber) == 0);
            // Delivered from the event loop, not inside the handler.
            QCOMPARE(requested.size(), 0);
            QTRY_COMPARE(requested.size(), 1);
            QCOMPARE(requested.at(0).at(0).toInt(), signalNumber);

            // Two more arrive as two more requests.
            ::kill(::getpid(), signalNumber);
            ::kill(::getpid(), signalNumber);
            QTRY_COMPARE(requested.size(), 3);
        }
        // Gone with the object: the default action is back.
        QVERIFY(currentHandler(signalNumber) == SIG_DFL);
    }

    void activationReachesTheRunningCopy() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        LinuxDesktop running({}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));

        LinuxDesktop later({}, name);
        later.activate(12345);
        QTRY_COMPARE(activations, 1);
        later.activate(12345);
        QTRY_COMPARE(activations, 2);
    }

    void strayMessagesDoNotActivate() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        LinuxDesktop running({}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));
        for (const QByteArray& message :
             {QByteArray("hello\n"), QByteArray(200, 'x'), QByteArray("activate")}) {
            QLocalSocket socket;
            socket.connectToServer(name);
            QVERIFY(socket.waitForConnected(1000));
            socket.write(message);
            QVERIFY(socket.waitForBytesWritten(1000));
            socket.disconnectFromServer();
        }
        QTest::qWait(200);
        QCOMPARE(activations, 0);
        // Still answering afterwards.
        LinuxDesktop({}, name).activate(1);
        QTRY_COMPARE(activations, 1);
    }

    // A socket file left by a copy that crashed does not keep the next one from listening.
    void staleSocketIsReplaced() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        test::writeFile(name, "left over");
        LinuxDesktop running({}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));
        LinuxDesktop({}, name).activate(1);
        QTRY_COMPARE(activations, 1);
    }

    void activationWithoutListenerReturns() {
        QTemporaryDir dir;
        LinuxDesktop later({}, dir.filePath(QStringLiteral("nobody")));
        QElapsedTimer clock;
        clock.start();
        later.activate(1); // must neither throw nor hang
        QVERIFY(clock.elapsed() < 2000);
    }

    void activationNameHoldsBundleAndUser() {
        const QString name = LinuxDesktop::defaultActivationName();
        QVERIFY(QFileInfo(name).isAbsolute());
        QVERIFY(name.contains(QLatin1String(bundleIdentifier)));
        QVERIFY(QFileInfo(name).fileName().contains(QString::number(::getuid())));
    }
};

QTEST_MAIN(LifecyclePlatformTest)
#include "test_lifecycle_platform.moc"
