// The Linux side of the lifecycle: termination signals become requests on the main thread,
// and a later copy brings the running agent forward over its activation socket.
#include "app/built_constants.h"
#include "platform/linux/activation_listener.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/termination_signals.h"
#include "support/temp_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace tallowbay;

class LifecyclePlatformTest : public QObject {
    Q_OBJECT

    static sighandler_t currentHandler(int s) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        return now.sa_handler;
    }

    static sockaddr_un unixAddress(const QString& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(name);
        std::memcpy(address.sun_path, path.constData(),
                    std::min(sizeof address.sun_path - 1, static_cast<size_t>(path.size())));
        return address;
    }

    // A raw client end, connected without blocking and then left idle, as a hostile program
    // would hold it. -1 with errno set when no socket is left or the connection is refused.
    static int connectIdle(const QString& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const sockaddr_un address = unixAddress(name);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    // Like connectIdle, but lets the listener catch up while its queue is full.
    static int connectIdleWaiting(const QString& name) {
        const QDeadlineTimer deadline(5000);
        int fd = -1;
        while ((fd = connectIdle(name)) < 0 && errno == EAGAIN && !deadline.hasExpired())
            QTest::qWait(5);
        return fd;
    }

    static std::vector<int> openDescriptors() {
        std::vector<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            fds.push_back(std::stoi(entry.path().filename().string()));
        return fds;
    }

    // Whether the other end has closed the connection.
    static bool closedByPeer(int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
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
        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));

        LinuxDesktop later(builtConstants().bundleIdentifier, {}, name);
        later.activate(12345);
        QTRY_COMPARE(activations, 1);
        later.activate(12345);
        QTRY_COMPARE(activations, 2);
    }

    // Only this user may connect, and the socket goes away with the listener.
    void activationSocketIsPrivateAndRemovedAtEnd() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        {
            LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
            QVERIFY(running.listenForActivation([] {}));
            struct stat st {};
            QVERIFY(::stat(QFile::encodeName(name).constData(), &st) == 0);
            QVERIFY(S_ISSOCK(st.st_mode));
            QCOMPARE(st.st_uid, ::getuid());
            QCOMPARE(st.st_mode & 077, 0u);
        }
        QVERIFY(!QFileInfo::exists(name));
        // Nothing else is left in the folder either.
        QCOMPARE(
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
    }

    // Connections that wait to be accepted while the process has no descriptor left neither
    // close the listener nor remove its socket: once descriptors are free again, a later copy
    // reaches it.
    void listenerSurvivesRunningOutOfDescriptors() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));

        rlimit original{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &original) == 0);
        std::vector<int> taken;
        auto release = qScopeGuard([&] {
            for (int fd : taken)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &original);
        });
        const auto open = openDescriptors();
        rlimit lowered = original;
        lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(open.begin(), open.end()) + 65);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
        // Take every free descriptor, then give back a few, fewer than the listener's queue
        // holds: the clients take them, and all of them wait in that queue.
        int fd = -1;
        while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            taken.push_back(fd);
        QCOMPARE(errno, EMFILE);
        for (int i = 0; i < 8; ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        while ((fd = connectIdle(name)) >= 0)
            taken.push_back(fd);
        QCOMPARE(errno, EMFILE);

        // The listener now fails to accept them, for as long as this lasts.
        QTest::qWait(300);
        QVERIFY(QFileInfo::exists(name));

        release.dismiss();
        for (int descriptor : taken)
            ::close(descriptor);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &original) == 0);
        QVERIFY(QFileInfo::exists(name));
        LinuxDesktop(builtConstants().bundleIdentifier, {}, name).activate(1);
        QTRY_COMPARE(activations, 1);
    }

    // A flood of idle connections from a hostile local program: the listener keeps only a few
    // of them at a time, closes each one that has not sent its line within the idle limit, and
    // a later copy still gets through while the flood is held open.
    void idleConnectionsDoNotCrowdOutActivation() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));

        const std::size_t before = openDescriptors().size();
        std::vector<int> idle;
        const auto release = qScopeGuard([&] {
            for (int fd : idle)
                ::close(fd);
        });
        constexpr int flood = 200;
        for (int i = 0; i < flood; ++i) {
            const int fd = connectIdleWaiting(name);
            QVERIFY2(fd >= 0, std::strerror(errno));
            idle.push_back(fd);
        }
        QTest::qWait(200); // the listener accepts what is still queued
        const auto held = static_cast<int>(openDescriptors().size() - before) - flood;
        QVERIFY2(held <= ActivationListener::maximumConnections,
                 qPrintable(QStringLiteral("%1 descriptors held for idle peers").arg(held)));

        LinuxDesktop(builtConstants().bundleIdentifier, {}, name).activate(1);
        QTRY_COMPARE(activations, 1);

        const auto closedCount = [&] {
            return static_cast<int>(std::count_if(idle.begin(), idle.end(), closedByPeer));
        };
        QTRY_COMPARE_WITH_TIMEOUT(closedCount(), flood,
                                  ActivationListener::idleLimitMilliseconds + 3000);
        QCOMPARE(activations, 1);
    }

    // A later copy that starts together with the first one may try before the first listens,
    // while the socket is missing or still the refusing one of a copy that crashed: it keeps
    // trying within its one-second budget.
    void activationWaitsForACopyAboutToListen_data() {
        QTest::addColumn<bool>("staleSocket");
        QTest::newRow("no socket yet") << false;
        QTest::newRow("socket of a crashed copy") << true;
    }
    void activationWaitsForACopyAboutToListen() {
        QFETCH(bool, staleSocket);
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        if (staleSocket) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = unixAddress(name);
            QVERIFY(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
            ::close(fd); // the file stays, and connecting to it is refused
            QVERIFY(connectIdle(name) < 0 && errno == ECONNREFUSED);
        }

        std::atomic<qint64> took{-1};
        QThread* later = QThread::create([&] {
            QElapsedTimer clock;
            clock.start();
            LinuxDesktop(builtConstants().bundleIdentifier, {}, name).activate(1);
            took = clock.elapsed();
        });
        const auto join = qScopeGuard([later] {
            later->wait();
            delete later;
        });
        later->start();
        QTest::qWait(300);

        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));
        QTRY_COMPARE(activations, 1);
        QTRY_VERIFY(took >= 0);
        QVERIFY2(took < 1500, qPrintable(QString::number(took)));
    }

    void strayMessagesDoNotActivate() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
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
        LinuxDesktop(builtConstants().bundleIdentifier, {}, name).activate(1);
        QTRY_COMPARE(activations, 1);
    }

    // A socket file left by a copy that crashed does not keep the next one from listening.
    void staleSocketIsReplaced() {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("activate"));
        test::writeFile(name, "left over");
        LinuxDesktop running(builtConstants().bundleIdentifier, {}, name);
        int activations = 0;
        QVERIFY(running.listenForActivation([&] { ++activations; }));
        LinuxDesktop(builtConstants().bundleIdentifier, {}, name).activate(1);
        QTRY_COMPARE(activations, 1);
    }

    void activationWithoutListenerReturns() {
        QTemporaryDir dir;
        LinuxDesktop later(builtConstants().bundleIdentifier, {},
                           dir.filePath(QStringLiteral("nobody")));
        QElapsedTimer clock;
        clock.start();
        later.activate(1); // must neither throw nor hang: it gives up after about a second
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    }

    void activationNameHoldsBundleAndUser() {
        const std::optional<QString> name =
            LinuxDesktop::activationNameFor(builtConstants().bundleIdentifier);
        QVERIFY(name);
        QVERIFY(QFileInfo(*name).isAbsolute());
        QVERIFY(name->contains(builtConstants().bundleIdentifier));
        QVERIFY(QFileInfo(*name).fileName().contains(QString::number(::getuid())));
    }
};

QTEST_MAIN(LifecyclePlatformTest)
#include "test_lifecycle_platform.moc"
