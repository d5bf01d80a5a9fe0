// Pairing and a whole update through a real authenticating proxy: tinyproxy with BasicAuth,
// run as its own user, in a network namespace of the test's own whose packet filter lets only
// that user reach the stand-in console's port. The agent and its fetch helper run as this
// process's user: they reach the console through the proxy the environment names, or not at
// all. Neither the proxy's password nor the console's may show in any log.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/diagnostic_sink.h"
#include "core/paths.h"
#include "support/agent_process_sandbox.h"
#include "support/service_sandbox.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <grp.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString proxyUser = QStringLiteral("tinyproxy");
const QString filterTable = QStringLiteral("tallowbay_proxy_test");
const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");
const QString failedText =
    QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");
const QString pairingText = QStringLiteral("正在通过 HTTPS 配对…");

// Runs program to its end with input on its standard input; its output on failure in why.
bool runProgram(const QString& program, const QStringList& arguments, QString* why,
                const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        *why = program + QStringLiteral(": ") + process.errorString();
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(60'000);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *why = program + QStringLiteral(" ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
           QString::fromLocal8Bit(process.readAll());
    return false;
}

// Whether this process's network namespace holds nothing but loopback: one of the test's own,
// whose packet filter touches nothing outside it.
bool onlyLoopback() {
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    return std::all_of(interfaces.begin(), interfaces.end(), [](const QNetworkInterface& i) {
        return i.flags().testFlag(QNetworkInterface::IsLoopBack);
    });
}

int freePort() {
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// Milliseconds between the first diagnostic lines of log that hold from and to; -1 when
// either is missing. Lines begin with their UTC time.
qint64 loggedSpan(const QByteArray& log, const QByteArray& from, const QByteArray& to) {
    QDateTime start;
    QDateTime end;
    for (const QByteArray& line : log.split('\n')) {
        const QDateTime at = QDateTime::fromString(
            QString::fromLatin1(line.left(line.indexOf(' '))), Qt::ISODateWithMs);
        if (!start.isValid() && line.contains(from))
            start = at;
        else if (start.isValid() && !end.isValid() && line.contains(to))
            end = at;
    }
    return start.isValid() && end.isValid() ? start.msecsTo(end) : -1;
}

} // namespace

class ProxyEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;
    QTemporaryDir proxyFolder;
    QProcess proxy;
    int proxyPort = 0;
    // tinyproxy takes letters, digits, "-" and "."; the environment gives the "-" %-escaped.
    QString proxyPassword;
    QString escapedPassword;
    QString proxyVariable;
    bool filtering = false;

    static void unsetProxyVariables() {
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }

    QString proxyLog() const { return proxyFolder.filePath(QStringLiteral("tinyproxy.log")); }

    // The filter: on loopback, only the proxy's user reaches the console's port; every other
    // connection to it is reset at once.
    bool filter(bool on, QString* why) {
        if (on == filtering)
            return true;
        const uid_t uid = ::getpwnam(qPrintable(proxyUser))->pw_uid;
        const QByteArray ruleset =
            QStringLiteral("table inet %1 {\n chain output {\n"
                           "  type filter hook output priority 0; policy accept;\n"
                           "  oifname \"lo\" meta skuid != %2 tcp dport %3 reject with tcp reset\n"
                           " }\n}\n")
                .arg(filterTable)
                .arg(uid)
                .arg(console->port())
                .toUtf8();
        const bool done = on ? runProgram(QStringLiteral("nft"),
                                          {QStringLiteral("-f"), QStringLiteral("-")}, why, ruleset)
                             : runProgram(QStringLiteral("nft"),
                                          {QStringLiteral("delete"), QStringLiteral("table"),
                                           QStringLiteral("inet"), filterTable},
                                          why);
        if (done)
            filtering = on;
        return done;
    }

    // The proxy's output and log, the console's output: the logs outside the agent's home.
    QByteArray outsideLogs() const {
        return readFile(proxyLog()) + readFile(proxyFolder.filePath(QStringLiteral("output"))) +
               console->output().toUtf8();
    }

    // Where either password, in any form the test gave it, shows: in bytes (an output), in the
    // logs outside the home, or in a file under home (logs, configuration, state).
    QStringList leaks(const QString& home, const QByteArray& bytes) const {
        QStringList found;
        const QList<QByteArray> secrets{console->adminPassword().toUtf8(), proxyPassword.toUtf8(),
                                        escapedPassword.toUtf8()};
        for (const QByteArray& secret : secrets) {
            const QString which =
                secret == secrets.first() ? "the console's password" : "the proxy's password";
            QDirIterator files(home, QDir::Files | QDir::Hidden | QDir::System,
                               QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                // The stand-in services' records of their environment, which they inherit
                // with the proxy in it, are the test's instruments, not logs of the program.
                if (file.startsWith(home + QStringLiteral("/records/")))
                    continue;
                if (readFile(file).contains(secret))
                    found.append(which + QStringLiteral(" in ") + file);
            }
            if (bytes.contains(secret) || outsideLogs().contains(secret))
                found.append(which + QStringLiteral(" in an output or log"));
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("needs root: the proxy runs as a user of its own behind a packet filter");
        if (!onlyLoopback())
            QSKIP("needs a network namespace of its own (tests/support/isolated, as root)");
        for (const char* tool : {"/usr/bin/tinyproxy", "/usr/sbin/nft"})
            if (!QFileInfo(QLatin1String(tool)).isExecutable())
                QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/bootstrap)").arg(tool)));
        QString why;
        if (!::getpwnam(qPrintable(proxyUser)))
            QVERIFY2(runProgram(QStringLiteral("useradd"),
                                {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                 QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                 proxyUser},
                                &why),
                     qPrintable(why));
        const passwd* user = ::getpwnam(qPrintable(proxyUser));
        QVERIFY(user && user->pw_uid != 0);

        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
        QCOMPARE(console->origin(), builtConstants().website);

        proxyPort = freePort();
        QVERIFY(proxyPort > 0);
        proxyPassword =
            QStringLiteral("pw-%1.x").arg(QRandomGenerator::global()->generate64(), 0, 36);
        escapedPassword = QString(proxyPassword).replace("-", "%2D");
        // Joined, not formatted: the escape's "%2" is no placeholder.
        proxyVariable = QStringLiteral("http://agent:") + escapedPassword +
                        QStringLiteral("@127.0.0.1:") + QString::number(proxyPort);
        QVERIFY(::chown(QFile::encodeName(proxyFolder.path()).constData(), user->pw_uid,
                        user->pw_gid) == 0);
        const QString configuration = proxyFolder.filePath(QStringLiteral("tinyproxy.conf"));
        writeFile(configuration,
                  QStringLiteral("User %1\nGroup %2\nPort %3\nListen 127.0.0.1\n"
                                 "Timeout 60\nLogFile \"%4\"\nLogLevel Info\n"
                                 "MaxClients 50\nAllow 127.0.0.1\n"
                                 "ConnectPort %5\nBasicAuth agent %6\n")
                      .arg(proxyUser, QString::fromLocal8Bit(::getgrgid(user->pw_gid)->gr_name))
                      .arg(proxyPort)
                      .arg(proxyLog())
                      .arg(console->port())
                      .arg(proxyPassword)
                      .toUtf8());
        proxy.setProcessChannelMode(QProcess::MergedChannels);
        proxy.setStandardOutputFile(proxyFolder.filePath(QStringLiteral("output")));
        proxy.start(QStringLiteral("/usr/bin/tinyproxy"),
                    {QStringLiteral("-d"), QStringLiteral("-c"), configuration});
        QVERIFY(proxy.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(readFile(proxyLog()).contains("Accepting connections") ||
                                     proxy.state() == QProcess::NotRunning,
                                 30'000);
        QVERIFY2(proxy.state() == QProcess::Running, outsideLogs().constData());

        QVERIFY2(filter(true, &why), qPrintable(why));
        // This process is not the proxy's user: its direct connections are reset.
        for (const QHostAddress& address :
             {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            QTcpSocket direct;
            direct.connectToHost(address, console->port());
            QVERIFY(!direct.waitForConnected(30'000));
            QCOMPARE(direct.error(), QAbstractSocket::ConnectionRefusedError);
        }
    }

    void cleanupTestCase() {
        QString why;
        if (filtering && !filter(false, &why))
            qWarning("%s", qPrintable(why));
        if (proxy.state() != QProcess::NotRunning) {
            proxy.terminate();
            if (!proxy.waitForFinished(10'000))
                proxy.kill();
            proxy.waitForFinished();
        }
        console.reset();
    }

    // Each case names its proxy itself: none of the machine's comes in.
    void init() { unsetProxyVariables(); }
    void cleanup() { unsetProxyVariables(); }

    // Pairing reaches the console only through the proxy, with its credentials; a proxy that
    // refuses, fails or is passed by ends as any failure does.
    void pairingGoesThroughTheProxyOnly_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("paired");
        const QString port = QString::number(proxyPort);
        QTest::newRow("through the proxy") << QStringList{"https_proxy=" + proxyVariable} << true;
        QTest::newRow("upper-case variable") << QStringList{"HTTPS_PROXY=" + proxyVariable} << true;
        QTest::newRow("all_proxy") << QStringList{"all_proxy=" + proxyVariable} << true;
        QTest::newRow("no proxy: the direct route is closed") << QStringList{} << false;
        QTest::newRow("no_proxy names the console: direct")
            << QStringList{"https_proxy=" + proxyVariable, "no_proxy=example.com,localhost"}
            << false;
        QTest::newRow("wrong proxy password")
            << QStringList{"https_proxy=http://agent:wrong@127.0.0.1:" + port} << false;
        QTest::newRow("no proxy credentials")
            << QStringList{"https_proxy=http://127.0.0.1:" + port} << false;
        QTest::newRow("no proxy listening")
            << QStringList{QStringLiteral("https_proxy=http://agent:%1@127.0.0.1:%2")
                               .arg(proxyPassword)
                               .arg(freePort())}
            << false;
    }
    void pairingGoesThroughTheProxyOnly() {
        QFETCH(QStringList, environment);
        QFETCH(bool, paired);
        for (const QString& entry : environment)
            qputenv(qPrintable(entry.section('=', 0, 0)), entry.section('=', 1).toUtf8());
        ServiceSandbox box;
        // The helper appends to the agent's diagnostic log when there is one.
        writeFile(diagnosticLogPath(), "");
        QLineEdit password;
        QLabel note;
        box.agent().password = &password;
        box.agent().note = &note;
        const qsizetype answered = console->requests().size();

        password.setText(console->adminPassword());
        box.agent().pair();
        QVERIFY(password.text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(note.text() != pairingText, 120'000);
        QCOMPARE(note.text(), paired ? pairedText : failedText);
        QCOMPARE(console->requests().size() - answered, paired ? 2 : 0);
        const QByteArray log = readFile(diagnosticLogPath());
        if (paired) {
            QVERIFY(QFileInfo::exists(configFilePath(configRoot(), Service::metrics)));
            QVERIFY2(log.contains("through the proxy 127.0.0.1:" + QByteArray::number(proxyPort)),
                     log.constData());
        }
        const QStringList leaked = leaks(box.home(), log);
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(", ")));
    }

    // The whole road of an update with the proxy in the agent's environment: check, download,
    // staging, hand-over, and the new version's probation. Without the filter and the proxy,
    // the same road gives the figure to compare with.
    void updateGoesThroughTheProxy_data() {
        QTest::addColumn<bool>("throughProxy");
        QTest::newRow("direct, for comparison") << false;
        QTest::newRow("through the proxy") << true;
    }
    void updateGoesThroughTheProxy() {
        QFETCH(bool, throughProxy);
        QString why;
        QVERIFY2(filter(throughProxy, &why), qPrintable(why));
        QVERIFY(console->clearFaults());
        const int archivesBefore =
            fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip"));
        const QByteArray connectsBefore = readFile(proxyLog());

        UpdateScenario scenario;
        if (throughProxy)
            scenario.box.setEnvironmentVariable(QStringLiteral("https_proxy"), proxyVariable);
        QElapsedTimer clock;
        clock.start();
        QProcess& agent = scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(
            versionOf(scenario.installed) == QLatin1String("2.4.5") &&
                !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                QFileInfo::exists(scenario.supportFile("update-ready.json")),
            180'000);
        const qint64 confirmedMs = clock.elapsed();
        QCOMPARE(fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip")),
                 archivesBefore + 1);

        const QByteArray log = readFile(scenario.supportFile("Tallowbay.log"));
        const qint64 stagingMs = loggedSpan(log, "found; downloading", "staged in");
        qInfo("%s: download and staging took %lld ms; updated and confirmed %lld ms after launch",
              throughProxy ? "through the proxy" : "direct", static_cast<long long>(stagingMs),
              static_cast<long long>(confirmedMs));
        QVERIFY2(stagingMs >= 0, log.constData());
        const QByteArray named = "through the proxy 127.0.0.1:" + QByteArray::number(proxyPort);
        QCOMPARE(log.contains(named), throughProxy);
        if (throughProxy) {
            // Both the manifest and the archive went through the proxy's tunnel.
            const QByteArray connects = readFile(proxyLog()).mid(connectsBefore.size());
            QVERIFY2(connects.count("CONNECT localhost:" + QByteArray::number(console->port())) >=
                         2,
                     connects.constData());
        }
        const QStringList leaked = leaks(scenario.box.home(), agent.readAll());
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(", ")));
        scenario.box.stopEverythingInside();
    }
};

QTEST_MAIN(ProxyEndToEndTest)
#include "test_proxy_e2e.moc"
