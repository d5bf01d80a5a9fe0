// The real agent at rest with both stand-in services running, watched from outside with
// strace: a 2-second tick with nothing to do opens each file at most once, and outside a
// probation launch it never opens the update receipts. Also what an idle agent maps: neither
// the secret-store libraries before a key is needed, nor the SVG icon engine or any other
// image plugin, nor QtNetwork, TLS or libcrypto after its update check.
#include "support/agent_process_sandbox.h"
#include "support/tls_mappings.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <optional>
#include <vector>

namespace {

using Sandbox = tallowbay::test::AgentProcessSandbox;

// One system call on a path, as strace printed it with -ttt.
struct PathCall {
    double at = 0;
    QString call;
    QString path;
};

std::optional<PathCall> parsePathCall(const QString& line) {
    // 1700000000.123456 openat(AT_FDCWD, "/path", O_RDONLY|O_CLOEXEC) = 3
    const int space = line.indexOf(QLatin1Char(' '));
    const int paren = line.indexOf(QLatin1Char('('), space);
    const int open = line.indexOf(QLatin1Char('"'), paren);
    const int close = open < 0 ? -1 : line.indexOf(QLatin1Char('"'), open + 1);
    if (space < 0 || paren < 0 || close < 0)
        return std::nullopt;
    PathCall call;
    call.at = line.left(space).toDouble();
    call.call = line.mid(space + 1, paren - space - 1);
    call.path = line.mid(open + 1, close - open - 1);
    if (call.path.isEmpty()) // a call on a descriptor (fstat of an open file)
        return std::nullopt;
    return call;
}

// The path calls of the agent's main thread (where every tick runs) over a few seconds,
// split into bursts: a tick takes well under a millisecond, and ticks are 2 s apart.
std::vector<std::vector<PathCall>> traceTicks(qint64 pid, int seconds, QString& why) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("trace.txt"));
    QProcess strace;
    strace.start(QStringLiteral("timeout"),
                 {QStringLiteral("-s"), QStringLiteral("INT"), QString::number(seconds),
                  QStringLiteral("strace"), QStringLiteral("-qq"), QStringLiteral("-ttt"),
                  QStringLiteral("-e"), QStringLiteral("trace=%file"), QStringLiteral("-o"), out,
                  QStringLiteral("-p"), QString::number(pid)});
    if (!strace.waitForFinished((seconds + 10) * 1000)) {
        why = QStringLiteral("strace did not end");
        return {};
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("strace wrote nothing: ") +
              QString::fromLocal8Bit(strace.readAllStandardError());
        return {};
    }
    std::vector<std::vector<PathCall>> bursts;
    double last = -1;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const auto call = parsePathCall(QString::fromUtf8(raw));
        if (!call)
            continue;
        if (bursts.empty() || call->at - last > 0.5)
            bursts.emplace_back();
        bursts.back().push_back(*call);
        last = call->at;
    }
    return bursts;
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
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QSKIP("strace is not installed (scripts/bootstrap installs it)");
    }

    void idleTickTouchesEachFileOnce() {
        Sandbox box;
        box.configure();
        QProcess& agent = box.start();
        for (const QString& name : {QStringLiteral("metrics"), QStringLiteral("worker")})
            QTRY_VERIFY_WITH_TIMEOUT(box.reports(name), 15'000);
        // Past the first update check (10 s after launch), so that the trace holds only ticks.
        QTest::qWait(12'000);
        QCOMPARE(agent.state(), QProcess::Running);

        QString why;
        const auto ticks = traceTicks(agent.processId(), 5, why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY2(ticks.size() >= 2, "fewer than two ticks were traced");

        const QString statusFiles[] = {box.session() + QStringLiteral("/metrics.json"),
                                       box.session() + QStringLiteral("/worker.json")};
        for (const auto& tick : ticks) {
            std::map<QString, int> opened;
            for (const PathCall& call : tick) {
                QVERIFY2(!call.path.contains(QLatin1String("update-attempt.json")) &&
                             !call.path.contains(QLatin1String("update-ready.json")),
                         qPrintable(call.call + QLatin1Char(' ') + call.path));
                if (call.call.startsWith(QLatin1String("open")))
                    ++opened[call.path];
            }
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
};

QTEST_GUILESS_MAIN(IdleAgentTest)
#include "test_idle_agent.moc"
