// The program runner against real child processes: what every started program gets (its
// folder, its environment, its own process group, no stray descriptor), whichever way it is
// started, and how a run to its end reports its exit and its bounded output.
#include "platform/child_process.h"
#include "platform/platform_error.h"
#include "platform/program_runner.h"
#include "platform/unique_fd.h"
#include "support/temp_home.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;
using namespace std::chrono_literals;

namespace {

// Writes what the program found itself started with to the file named by its argument.
const QString recorder = QStringLiteral(R"PY(
import json, os, sys
others = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        others.append(fd)
    except OSError:
        pass
def target(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return "closed"
env = dict(e.decode().split("=", 1)
           for e in open("/proc/self/environ", "rb").read().split(b"\0") if e)
record = {"cwd": os.getcwd(), "env": env, "others": others,
          "group": os.getpgrp() == os.getpid(), "session": os.getsid(0),
          "out": target(1), "err": target(2)}
with open(sys.argv[1] + ".part", "w") as f:
    json.dump(record, f)
os.rename(sys.argv[1] + ".part", sys.argv[1])
)PY");

enum class Way { toItsEnd, service, detached };

} // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(tallowbay::ProgramRun::Outcome)

class ProgramRunnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Whichever way it starts, a program gets the given folder and environment, leads a
    // process group of its own and holds no descriptor of this process beyond the standard
    // three, not even one opened without close-on-exec.
    void everyProgramGetsOnlyWhatItIsGiven_data() {
        QTest::addColumn<Way>("way");
        QTest::addColumn<QString>("output"); // where standard output goes; "log": the log file
        QTest::addColumn<bool>("ownSession");
        QTest::newRow("run to its end") << Way::toItsEnd << "/dev/null" << false;
        QTest::newRow("service") << Way::service << "log" << false;
        QTest::newRow("detached") << Way::detached << "/dev/null" << true;
    }
    void everyProgramGetsOnlyWhatItIsGiven() {
        QFETCH(Way, way);
        QFETCH(QString, output);
        QFETCH(bool, ownSession);
        TempHome home;
        const QString folder = home.path() + "/folder";
        QVERIFY(QDir().mkpath(folder));
        const QString recordFile = home.path() + "/record";
        const QString log = home.path() + "/log";
        const ProgramLaunch launch{"/usr/bin/python3",
                                   {"-c", recorder, recordFile},
                                   QStringList{"ONLY=this", "AND=that=1"},
                                   folder};

        UniqueFd stray(::open("/dev/null", O_RDONLY)); // no close-on-exec
        QVERIFY(stray.get() >= 3);
        UniqueFd logFd(
            ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        QVERIFY(logFd.get() >= 3);
        switch (way) {
        case Way::toItsEnd: {
            const ProgramRun run = runProgram(launch, 20s);
            QCOMPARE(run.outcome, ProgramRun::Outcome::exited);
            QCOMPARE(run.exitStatus, 0);
            break;
        }
        case Way::service: {
            ChildProcess::Launch service;
            service.program = launch.program;
            service.arguments = launch.arguments;
            service.environment = *launch.environment;
            service.workingDirectory = launch.workingFolder;
            service.outputDescriptor = logFd.get();
            const auto child = ChildProcess::start(service);
            QVERIFY(child->waitForExit(20'000));
            break;
        }
        case Way::detached:
            startDetached(launch);
            break;
        }
        stray.reset();
        logFd.reset();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recordFile), 20'000);

        const QJsonObject record = QJsonDocument::fromJson(readFile(recordFile)).object();
        QCOMPARE(record.value("cwd").toString(), folder);
        QCOMPARE(record.value("env").toObject(),
                 (QJsonObject{{"ONLY", "this"}, {"AND", "that=1"}}));
        QCOMPARE(record.value("others").toArray(), QJsonArray());
        QCOMPARE(record.value("group").toBool(), true);
        // A detached program is in a session of its own, though it need not lead it.
        QCOMPARE(record.value("session").toInteger() != ::getsid(0), ownSession);
        const QString expected = output == "log" ? log : output;
        QCOMPARE(record.value("out").toString(), expected);
        QCOMPARE(record.value("err").toString(), expected);
    }

    // A run to its end: how the program ended, and its standard output up to the bound; more
    // than the bound is reported, never cut short.
    void runReportsExitAndBoundedOutput_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("bound"); // -1: output not captured
        QTest::addColumn<ProgramRun::Outcome>("outcome");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QByteArray>("output");
        using O = ProgramRun::Outcome;
        QTest::newRow("exit 0, not captured")
            << "echo hidden" << -1 << O::exited << 0 << QByteArray();
        QTest::newRow("exit 3") << "exit 3" << -1 << O::exited << 3 << QByteArray();
        QTest::newRow("killed by a signal")
            << "kill -9 $$" << -1 << O::exited << -1 << QByteArray();
        QTest::newRow("nothing written") << "exit 0" << 5 << O::exited << 0 << QByteArray();
        QTest::newRow("exactly the bound")
            << "printf abcde" << 5 << O::exited << 0 << QByteArray("abcde");
        QTest::newRow("one byte above the bound")
            << "printf abcdef" << 5 << O::outputTooLarge << -1 << QByteArray();
        QTest::newRow("far above the bound, then a failure")
            << "head -c 3000000 /dev/zero; exit 4" << 1000 << O::outputTooLarge << -1
            << QByteArray();
        QTest::newRow("standard error is not output")
            << "echo err >&2; printf out" << 5 << O::exited << 0 << QByteArray("out");
        QTest::newRow("past the deadline")
            << "printf early; exec sleep 30" << 5 << O::deadlinePassed << -1 << QByteArray();
    }
    void runReportsExitAndBoundedOutput() {
        QFETCH(QString, script);
        QFETCH(int, bound);
        QFETCH(ProgramRun::Outcome, outcome);
        QFETCH(int, exitStatus);
        QFETCH(QByteArray, output);
        const ProgramRun run =
            runProgram({"/bin/sh", {"-c", script}, std::nullopt, {}},
                       outcome == ProgramRun::Outcome::deadlinePassed ? 300ms : 20s,
                       bound < 0 ? std::nullopt : std::optional<qsizetype>(bound));
        QCOMPARE(run.outcome, outcome);
        QCOMPARE(run.exitStatus, exitStatus);
        QCOMPARE(run.output, output);
    }

    void programThatCannotStartIsReported() {
        TempHome home;
        const QString missing = home.path() + "/missing";
        const ProgramRun run = runProgram({missing, {}, std::nullopt, {}}, 20s, 100);
        QCOMPARE(run.outcome, ProgramRun::Outcome::couldNotStart);
        QVERIFY2(run.failure.startsWith("cannot launch " + missing + ": "),
                 qPrintable(run.failure));
        // The same for a working folder that is not there, whichever way.
        const ProgramLaunch lost{"/bin/true", {}, std::nullopt, home.path() + "/nowhere"};
        QCOMPARE(runProgram(lost, 20s).outcome, ProgramRun::Outcome::couldNotStart);
        QVERIFY_THROWS_EXCEPTION(PlatformError, startDetached(lost));
        ChildProcess::Launch service;
        service.program = lost.program;
        service.workingDirectory = lost.workingFolder;
        QVERIFY_THROWS_EXCEPTION(PlatformError, ChildProcess::start(service));
    }
};

QTEST_GUILESS_MAIN(ProgramRunnerTest)
#include "test_program_runner.moc"
