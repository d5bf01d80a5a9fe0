#include "core/background_work.h"
#include "core/errors.h"
#include "core/launch_environment.h"
#include "core/run_program.h"
#include "platform/unique_fd.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Runs body with this process's stdout and stderr sent to a file; returns what landed there.
template <typename F> QByteArray capturingOwnOutput(const QString& file, F body) {
    std::fflush(stdout);
    const UniqueFd savedOut(::dup(1));
    const UniqueFd savedErr(::dup(2));
    {
        const UniqueFd fd(
            ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ::dup2(fd.get(), 1);
        ::dup2(fd.get(), 2);
    }
    const auto restore = [&] {
        ::dup2(savedOut.get(), 1);
        ::dup2(savedErr.get(), 2);
    };
    try {
        body();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return readFile(file);
}

// Whether a process with this pid exists at all (a zombie still does).
bool exists(qint64 pid) {
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace

class RunTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exitStatusDecides_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("exit 0") << "exit 0" << true;
        QTest::newRow("exit 1") << "exit 1" << false;
        QTest::newRow("exit 255") << "exit 255" << false;
        QTest::newRow("killed") << "kill -9 $$" << false;
        QTest::newRow("terminated") << "kill -TERM $$; sleep 5" << false;
    }
    void exitStatusDecides() {
        QFETCH(QString, script);
        QFETCH(bool, succeeds);
        if (succeeds) {
            run("/bin/sh", {"-c", script});
            return;
        }
        try {
            run("/bin/sh", {"-c", script});
            QFAIL("a failing child must throw");
        } catch (const UpdateError& e) {
            QCOMPARE(e, UpdateError(UpdateError::invalidApp));
        }
    }

    void launchFailureIsThePlatformError() {
        TempHome home;
        writeFile(home.path() + "/not-executable", "#!/bin/sh\nexit 0\n");
        for (const QString& exe : {home.path() + "/missing", home.path() + "/not-executable"}) {
            try {
                run(exe, {});
                QFAIL("launching a missing or non-executable file must throw");
            } catch (const PlatformError& e) {
                QVERIFY2(QString::fromStdString(e.what()).contains(exe), e.what());
            }
        }
    }

    void argumentsAndEnvironmentPassUnchanged() {
        TempHome home;
        const QString out = home.path() + "/seen";
        run("/bin/sh",
            {"-c", "printf '%s|' \"$@\" > \"$OUT\"; env | sort >> \"$OUT\"", "sh", "a b", "",
             "--x=\"y\"", "ünï"},
            Environment{{"OUT", out}, {"ONLY", "this"}});
        const QString seen = QString::fromUtf8(readFile(out));
        QVERIFY2(seen.startsWith(QString::fromUtf8("a b||--x=\"y\"|ünï|")), qPrintable(seen));
        QVERIFY(seen.contains("ONLY=this\n"));
        QVERIFY2(!seen.contains("HOME="), "the given environment is the whole environment");

        // Without an environment the child inherits the agent's.
        qputenv("RUN_TEST_INHERITED", "yes");
        run("/bin/sh", {"-c", "test \"$RUN_TEST_INHERITED\" = yes"});
        qunsetenv("RUN_TEST_INHERITED");
    }

    void childOutputIsNeverSeen() {
        TempHome home;
        const QByteArray seen = capturingOwnOutput(home.path() + "/own-output", [] {
            run("/bin/sh", {"-c", "echo to-stdout; echo to-stderr >&2; exit 0"});
        });
        QCOMPARE(seen, QByteArray());
    }

    // With a deadline: a program that ends in time is judged by its status as without one;
    // one that hangs is killed with everything it started, and the run is unavailable.
    void deadlineEndsAHungProgramAndItsChildren() {
        using namespace std::chrono_literals;
        run("/bin/sh", {"-c", "exit 0"}, std::nullopt, 5s);
        QVERIFY_THROWS_EXCEPTION(UpdateError, run("/bin/sh", {"-c", "exit 3"}, std::nullopt, 5s));

        TempHome home;
        const QString pidFile = home.path() + "/grandchild";
        QElapsedTimer clock;
        clock.start();
        try {
            // The shell starts a sleeper and waits for it, as a self-test waits for its
            // interpreter.
            run("/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pidFile}, std::nullopt,
                300ms);
            QFAIL("a hung program passed");
        } catch (const UpdateError& error) {
            QCOMPARE(error, UpdateError(UpdateError::unavailable));
        }
        QVERIFY(clock.elapsed() < 5'000);
        const qint64 grandchild = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        // Killed with the group; a zombie left for its new parent counts as gone.
        QTRY_VERIFY(::kill(static_cast<pid_t>(grandchild), 0) != 0 ||
                    readFile(QStringLiteral("/proc/%1/stat").arg(grandchild)).contains(") Z"));
    }

    // With a deadline the run is contained: nothing the program starts outlives it, however
    // it ends, not even a daemon that left its group and session, nor what that one started.
    // Each script waits until the pid to check is written.
    void nothingOutlivesTheRun_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("passes");
        const QString daemon = "setsid sleep 1000 & echo $! > \"$1\"; ";
        const QString daemonsChild =
            "setsid sh -c 'sleep 1000 & echo $! > \"$1\"; wait' sh \"$1\" & "
            "while [ ! -s \"$1\" ]; do sleep 0.05; done; ";
        QTest::newRow("program exits") << daemon + "exit 0" << 20'000 << true;
        QTest::newRow("program fails") << daemon + "exit 3" << 20'000 << false;
        QTest::newRow("program hangs past the deadline") << daemon + "sleep 1000" << 300 << false;
        QTest::newRow("daemon's own child, program exits")
            << daemonsChild + "exit 0" << 20'000 << true;
        QTest::newRow("daemon's own child, program hangs")
            << daemonsChild + "sleep 1000" << 500 << false;
    }
    void nothingOutlivesTheRun() {
        QFETCH(QString, script);
        QFETCH(int, deadlineMs);
        QFETCH(bool, passes);
        TempHome home;
        const QString pidFile = home.path() + "/daemon";
        QElapsedTimer clock;
        clock.start();
        bool passed = true;
        try {
            run("/bin/sh", {"-c", script, "sh", pidFile}, std::nullopt,
                std::chrono::milliseconds(deadlineMs));
        } catch (const UpdateError&) {
            passed = false;
        }
        QCOMPARE(passed, passes);
        QVERIFY2(clock.elapsed() < 10'000, "the run waited for what the program started");
        const qint64 daemon = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(daemon > 0);
        // Killed and collected before the run returned.
        QVERIFY2(!exists(daemon), qPrintable(QString::number(daemon) + " outlived the run"));
    }

    // Last: afterwards this process starts no more programs. A leaving agent does not wait
    // for its background work: the programs it runs end at once, with what they started, no
    // result is delivered any more, and no new program starts.
    void leavingEndsTheProgramsOfBackgroundWork() {
        using namespace std::chrono_literals;
        TempHome home;
        const QString pidFile = home.path() + "/daemon";
        QFuture<bool> job = runInBackground([pidFile] {
            try {
                run("/bin/sh",
                    {"-c", "setsid sleep 1000 & echo $! > \"$1\"; sleep 1000", "sh", pidFile},
                    std::nullopt, 60s);
                return true;
            } catch (...) {
                return false;
            }
        });
        QTRY_VERIFY(readFile(pidFile).trimmed().toLongLong() > 0);
        const qint64 daemon = readFile(pidFile).trimmed().toLongLong();

        QElapsedTimer clock;
        clock.start();
        QVERIFY(leaveBackgroundWork(10s));
        QVERIFY2(clock.elapsed() < 3'000, qPrintable(QString::number(clock.elapsed()) + " ms"));
        QVERIFY(!exists(daemon));
        QTest::qWait(100);
        QVERIFY2(!job.isFinished(), "a result was delivered after leaving began");
        QVERIFY_THROWS_EXCEPTION(PlatformError, run("/bin/sh", {"-c", "exit 0"}, std::nullopt, 5s));
    }
};

QTEST_GUILESS_MAIN(RunTest)
#include "test_run.moc"
