// The real agent killed at random moments while it writes its own files: at launch it
// prepares the session folder, writes the probation marker, cuts an oversized service log and
// starts the collector; once the collector reports it writes the ready receipt; asked to quit
// it writes the drain marker. Half of the rounds kill it with SIGKILL alone, the other half
// ask it to quit first and kill it a moment later. After every kill each file holds its
// complete old or new content, the log's kept tail is intact (an interrupted cut leaves the
// end of the file as it was, and the next start cuts again), the configuration is untouched,
// and of the hidden working files only those of the last killed agent are left.
#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
#include "support/agent_process_sandbox.h"
#include "support/temp_home.h"
#include "support/whole_files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <signal.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

constexpr qint64 keptBytes = 1'000'000;

// A log over the cut threshold whose every line is different, so that any shift of its bytes
// shows.
QByteArray oversizedLog() {
    QByteArray log;
    for (int line = 0; log.size() < 5'200'000; ++line)
        log += QByteArray::number(line).rightJustified(12, '0') + " service output line\n";
    return log;
}

// Empty when the log is the old one (possibly with the head of an interrupted cut rewritten,
// which leaves its end as it was) or one cut to the old one's last bytes, possibly followed by
// new output.
QString logProblem(const QByteArray& now, const QByteArray& before) {
    const QByteArray tail = before.right(keptBytes);
    if (now.startsWith(tail))
        return {};
    if (now.size() >= before.size() && now.mid(before.size() - keptBytes, keptBytes) == tail)
        return {};
    return QStringLiteral("the log lost its kept tail (now %1 bytes)").arg(now.size());
}

QString absentOrEmpty(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && (!info.isFile() || info.size() != 0))
        return path + QStringLiteral(" is not an empty marker");
    return {};
}

// Ends the services the killed agent left running in this session, and waits until none is
// left (a start may still have been on its way when the agent died).
void endOrphanServices(const AgentProcessSandbox& box) {
    LinuxProcessControl processes;
    const QString session = QStringLiteral("TALLOWBAY_SESSION=") + box.session();
    int quiet = 0;
    for (int poll = 0; poll < 200 && quiet < 3; ++poll) {
        bool found = false;
        for (const char* service : {"metrics", "worker"}) {
            for (const qint64 pid : processes.processesMatching(
                     {QStringLiteral("--config"), box.configFile(QLatin1String(service))},
                     session)) {
                processes.forceTerminate(pid);
                found = true;
            }
        }
        quiet = found ? 0 : quiet + 1;
        QThread::msleep(15);
    }
}

} // namespace

class AgentKilledTest : public QObject {
    Q_OBJECT

    quint32 randomSeed = QRandomGenerator::global()->generate();

private slots:
    void init() {
        const QString other = otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
    }

    void killedAgentLeavesWholeFiles() {
        qInfo("random seed %u", randomSeed);
        QRandomGenerator random(randomSeed);
        AgentProcessSandbox box;
        box.configure();
        // Only the collector: one service start and one log cut per launch.
        QVERIFY(QFile::remove(box.configFile(QStringLiteral("worker"))));
        const QByteArray configuration = readFile(box.configFile(QStringLiteral("metrics")));
        const QString attempt = box.supportDirectory() + QStringLiteral("/update-attempt.json");
        const QString ready = box.supportDirectory() + QStringLiteral("/update-ready.json");
        const QString log = box.supportDirectory() + QStringLiteral("/metrics.log");
        const QString probation = box.session() + QStringLiteral("/probation");
        const QString drain = box.session() + QStringLiteral("/drain");
        const QByteArray oversized = oversizedLog();

        constexpr int rounds = 60;
        int receipts = 0;
        int cuts = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round <= rounds; ++round) {
            const bool last = round == rounds;
            // Each launch is a new version's first: the receipt names it with a fresh nonce.
            const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
            writeFile(attempt, QJsonDocument(QJsonObject{{"nonce", nonce},
                                                         {"version", builtConstants().version}})
                                   .toJson(QJsonDocument::Compact));
            writeFile(log, oversized);
            const QByteArray oldReceipt = QFileInfo::exists(ready) ? readFile(ready) : QByteArray();
            const QByteArray newReceipt =
                QJsonDocument(QJsonObject{{"nonce", nonce}}).toJson(QJsonDocument::Compact);

            QProcess& agent = box.start();
            QVERIFY(agent.waitForStarted(10'000));
            if (last) {
                // Not killed: it confirms, then quits by itself when asked.
                QTRY_COMPARE_WITH_TIMEOUT(readFile(ready), newReceipt, 20'000);
                AgentProcessSandbox::stop(agent);
                QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
            } else {
                QThread::usleep(random.bounded(700'000));
                if (round % 2) {
                    ::kill(static_cast<pid_t>(agent.processId()), SIGTERM);
                    QThread::usleep(random.bounded(40'000));
                }
                ::kill(static_cast<pid_t>(agent.processId()), SIGKILL);
                QVERIFY(agent.waitForFinished(10'000));
            }
            endOrphanServices(box);

            const QString at = QStringLiteral("round %1: ").arg(round);
            QString problem = QFileInfo::exists(ready) || !oldReceipt.isEmpty()
                                  ? oldOrNew(ready, {oldReceipt, newReceipt})
                                  : QString();
            QVERIFY2(problem.isEmpty(), qPrintable(at + problem));
            receipts += readFile(ready) == newReceipt;
            for (const QString& marker : {probation, drain}) {
                problem = absentOrEmpty(marker);
                QVERIFY2(problem.isEmpty(), qPrintable(at + problem));
            }
            const QByteArray logNow = readFile(log);
            problem = logProblem(logNow, oversized);
            QVERIFY2(problem.isEmpty(), qPrintable(at + problem));
            cuts += logNow.size() < oversized.size();
            QCOMPARE(readFile(box.configFile(QStringLiteral("metrics"))), configuration);
            QVERIFY(!QFileInfo::exists(box.configFile(QStringLiteral("worker"))));
            for (const QString& folder : {box.supportDirectory(), box.session()}) {
                problem = workingFilesProblem(folder);
                QVERIFY2(problem.isEmpty(), qPrintable(at + problem));
            }
            if (last) {
                QCOMPARE(workingFiles(box.supportDirectory()), QStringList());
                QCOMPARE(workingFiles(box.session()), QStringList());
            }
        }
        qInfo("%d killed agents in %lld ms: %d had written their ready receipt, %d had cut the "
              "log",
              rounds, static_cast<long long>(clock.elapsed()), receipts - 1, cuts - 1);
    }
};

QTEST_GUILESS_MAIN(AgentKilledTest)
#include "test_agent_killed.moc"
