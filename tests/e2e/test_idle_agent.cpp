// The real agent at rest with both stand-in services running, watched from outside with
// strace: a 2-second tick with nothing to do opens each file at most once, and outside a
// probation launch it never opens the update receipts. Also what an idle agent maps: neither
// the secret-store libraries before a key is needed, nor the SVG icon engine or any other
// image plugin, nor QtNetwork, TLS or libcrypto after its update check, nor libsodium once
// its check has verified a signed manifest.
#include "support/agent_process_sandbox.h"
#include "support/agent_watch.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/tls_mappings.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <optional>
#include <vector>

namespace {

using Sandbox = tallowbay::test::AgentProcessSandbox;

// One system call on a path, as strace printed it with -ttt -y.
struct PathCall {
    QString call;
    QString path;
};

std::optional<PathCall> parsePathCall(const QString& line) {
    // 1700000000.123456 openat(AT_FDCWD</cwd>, "/path", O_RDONLY|O_CLOEXEC) = 3</path>
    const int space = line.indexOf(QLatin1Char(' '));
    const int paren = line.indexOf(QLatin1Char('('), space);
    const int open = line.indexOf(QLatin1Char('"'), paren);
    const int close = open < 0 ? -1 : line.indexOf(QLatin1Char('"'), open + 1);
    if (space < 0 || paren < 0 || close < 0)
        return std::nullopt;
    PathCall call;
    call.call = line.mid(space + 1, paren - space - 1);
    call.path = line.mid(open + 1, close - open - 1);
    if (call.path.isEmpty()) // a call on a descriptor (fstat of an open file)
        return std::nullopt;
    return call;
}

enum class Mark { none, start, end };

// Whether the line is the agent's own write of a step's start or end to the tick trace:
// 1700000000.123456 write(7</home/ticks.log>, "123456 start\n", 13) = 13
Mark tickMark(const QString& line, const QString& trace) {
    const int space = line.indexOf(QLatin1Char(' '));
    if (space < 0 || !line.mid(space + 1).startsWith(QLatin1String("write(")))
        return Mark::none;
    const int comma = line.indexOf(QLatin1Char(','), space);
    if (comma < 0 || !line.mid(space, comma - space).endsWith(QLatin1Char('<') + trace + '>'))
        return Mark::none;
    if (line.contains(QLatin1String(" start\\n\"")))
        return Mark::start;
    if (line.contains(QLatin1String(" end\\n\"")))
        return Mark::end;
    return Mark::none;
}

// What strace saw of the agent's main thread (where every tick runs) while it ran `wanted`
// more ticks: every path call, and the path calls of each whole tick, which lie between the
// tick's own start and end marks in the tick trace. A tick cut by the start or the end of
// the trace is not counted.
struct Traced {
    std::vector<PathCall> calls;
    std::vector<std::vector<PathCall>> ticks;
};

Traced traceTicks(qint64 pid, const QString& trace, int wanted, QString& why) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("strace.txt"));
    QProcess strace;
    strace.start(QStringLiteral("strace"),
                 {QStringLiteral("-ttt"), QStringLiteral("-y"), QStringLiteral("-e"),
                  QStringLiteral("trace=%file,write"), QStringLiteral("-o"), out,
                  QStringLiteral("-p"), QString::number(pid)});
    // strace says so on its standard error once it traces the agent.
    QByteArray said;
    const bool attached = QTest::qWaitFor(
        [&] {
            said += strace.readAllStandardError();
            return said.contains("attached") || strace.state() == QProcess::NotRunning;
        },
        60'000);
    if (!attached || !said.contains("attached")) {
        why = QStringLiteral("strace did not attach: ") + QString::fromLocal8Bit(said);
        return {};
    }
    // Two ticks more than wanted: the first may have been under way when strace attached,
    // and strace may not yet have written the line of the last one's end mark when it stops.
    const int before = tallowbay::test::ticksEnded(trace);
    const bool ran = QTest::qWaitFor(
        [&] { return tallowbay::test::ticksEnded(trace) >= before + wanted + 2; }, 120'000);
    ::kill(static_cast<pid_t>(strace.processId()), SIGINT);
    if (!strace.waitForFinished(30'000)) {
        strace.kill();
        strace.waitForFinished();
        why = QStringLiteral("strace did not end");
        return {};
    }
    if (!ran) {
        why = QStringLiteral("the agent ran no %1 ticks in two minutes").arg(wanted + 2);
        return {};
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("strace wrote nothing: ") +
              QString::fromLocal8Bit(said + strace.readAllStandardError());
        return {};
    }
    Traced traced;
    std::vector<PathCall> current;
    int depth = 0; // a step nests another when a drain completes
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        switch (tickMark(line, trace)) {
        case Mark::start:
            if (depth++ == 0)
                current.clear();
            continue;
        case Mark::end:
            if (depth > 0 && --depth == 0)
                traced.ticks.push_back(std::move(current));
            continue;
        case Mark::none:
            break;
        }
        const auto call = parsePathCall(line);
        if (!call || call->call == QLatin1String("write"))
            continue;
        traced.calls.push_back(*call);
        if (depth > 0)
            current.push_back(*call);
    }
    return traced;
}

QString mappedFiles(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(maps.readAll());
}

} // namespace

class IdleAgentTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const QString other = tallowbay::test::otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
    }

    void idleTickTouchesEachFileOnce() {
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QSKIP("strace is not installed (scripts/bootstrap installs it)");
        Sandbox box;
        box.configure();
        const QString trace = box.home() + QStringLiteral("/ticks.log");
        box.setEnvironmentVariable(QStringLiteral("TALLOWBAY_TICK_TRACE"), trace);
        QProcess& agent = box.start();
        for (const QString& name : {QStringLiteral("metrics"), QStringLiteral("worker")})
            QTRY_VERIFY_WITH_TIMEOUT(box.reports(name), 60'000);
        // The first update check (10 s after launch) finds no console here and says so in
        // the diagnostic log: past it, the fetch helper has done the network work.
        const QString log = box.supportDirectory() + QStringLiteral("/Tallowbay.log");
        QTRY_VERIFY_WITH_TIMEOUT(tallowbay::test::readFile(log).contains("update check failed"),
                                 120'000);
        QCOMPARE(agent.state(), QProcess::Running);

        QString why;
        const Traced traced = traceTicks(agent.processId(), trace, 2, why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY2(traced.ticks.size() >= 2, "fewer than two whole ticks were traced");
        qInfo("%zu whole ticks traced among %zu path calls", traced.ticks.size(),
              traced.calls.size());

        // Outside a probation launch nothing on the main thread looks at the receipts.
        for (const PathCall& call : traced.calls)
            QVERIFY2(!call.path.contains(QLatin1String("update-attempt.json")) &&
                         !call.path.contains(QLatin1String("update-ready.json")),
                     qPrintable(call.call + QLatin1Char(' ') + call.path));

        const QString statusFiles[] = {box.session() + QStringLiteral("/metrics.json"),
                                       box.session() + QStringLiteral("/worker.json")};
        for (const auto& tick : traced.ticks) {
            std::map<QString, int> opened;
            for (const PathCall& call : tick)
                if (call.call.startsWith(QLatin1String("open")))
                    ++opened[call.path];
            for (const auto& [path, count] : opened)
                QVERIFY2(
                    count == 1,
                    qPrintable(
                        QStringLiteral("%1 opened %2 times in one tick").arg(path).arg(count)));
            // Both services run and report: every tick reads both status files.
            for (const QString& status : statusFiles)
                QVERIFY2(opened.count(status) == 1, qPrintable(status + " not read in a tick"));
        }

        const QString maps = mappedFiles(agent.processId());
        QVERIFY(!maps.isEmpty());
        // Nor an image-format plugin (the icon is read as PNG, which Qt reads itself), nor
        // OpenSSL's libcrypto (libsodium checks the manifest's signature).
        for (const char* library :
             {"libsecret-1", "libgio-2.0", "libqsvgicon", "/imageformats/", "libcrypto.so"})
            QVERIFY2(!maps.contains(QLatin1String(library)), library);
        // Its first update check is past: the fetch helper did the network work.
        QCOMPARE(tallowbay::test::networkMappings(agent.processId()), QStringList());
    }

    // The signature check loads libsodium and unloads it again: an agent whose update check
    // verified the console's signed manifest maps none of it afterwards. The release is one
    // this machine blocked, so the check ends right after the verification, with a log line,
    // and the agent stays idle.
    void noSignatureLibraryAfterACheck() {
        QString why;
        const auto console = tallowbay::test::consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
        Sandbox box;
        box.configure();
        QVERIFY(QDir().mkpath(box.supportDirectory()));
        QFile blocked(box.supportDirectory() + QStringLiteral("/update-blocked.json"));
        QVERIFY(blocked.open(QIODevice::WriteOnly));
        QVERIFY(blocked.write(QJsonDocument(QJsonObject{{"blocked_version", "2.4.5"}}).toJson()) >
                0);
        blocked.close();

        QProcess& agent = box.start();
        const QString log = box.supportDirectory() + QStringLiteral("/Tallowbay.log");
        QTRY_VERIFY_WITH_TIMEOUT(
            tallowbay::test::readFile(log).contains("update \"2.4.5\" is blocked"), 120'000);
        QTRY_VERIFY_WITH_TIMEOUT(box.bothReport(), 60'000);
        QCOMPARE(agent.state(), QProcess::Running);

        const QString maps = mappedFiles(agent.processId());
        QVERIFY(!maps.isEmpty());
        const QStringList sodium = maps.split(QLatin1Char('\n')).filter(QLatin1String("libsodium"));
        QVERIFY2(sodium.isEmpty(), qPrintable(sodium.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(IdleAgentTest)
#include "test_idle_agent.moc"
