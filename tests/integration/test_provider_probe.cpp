// The provider connection test with real processes: the process runner against small
// scripts that misbehave on purpose, and the test button against the stand-in worker of the
// build's bundle, steered through its configuration.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "settings/provider_probe.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/temp_home.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;
using namespace std::chrono_literals;

namespace {

const QString success = QStringLiteral("DeepSeek 密钥和模型验证成功。可在圆屏单击 BOOT "
                                       "开始录音，再次单击发送；识别与朗读会在实际对话时验证。");
const QString general = QStringLiteral("连接验证失败，请检查网络、密钥和模型。");
const QString failedWith = QStringLiteral("连接验证失败：");
const QString progress = QStringLiteral("正在验证 DeepSeek 密钥和所选模型，不播放声音…");

// A small Python program run by Debian's interpreter, with an environment of our own.
ProviderTestCommand python(const QString& program, const Environment& environment = {}) {
    return {QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-I"), QStringLiteral("-c"), program},
            environment};
}

ProviderTestCommand shell(const QString& script) {
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}};
}

int openDescriptorCount() {
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Gone, or ended and waiting only to be collected by its new parent.
bool processEnded(qint64 pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && stat.mid(end + 2, 1) == "Z";
}

// A paired DeepSeek configuration for the stand-in worker. The worker the save restarts
// leaves again at once, so that only the test process matters.
QJsonObject workerConfiguration(const QJsonObject& steering = {}) {
    QJsonObject object{{"worker_token", QString(40, QChar('w'))},
                       {"endpoint", "https://localhost:8443"},
                       {"chat_provider", "deepseek"},
                       {"deepseek_model", "deepseek-chat"},
                       {"devkit_exit_after", 0},
                       {"devkit_no_status", true}};
    for (auto it = steering.begin(); it != steering.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// An agent in a temporary HOME with fakes at the platform seam, of the given bundle.
struct Agent {
    explicit Agent(const QString& bundle = QStringLiteral(TALLOWBAY_BUNDLE_DIR)) {
        agent = std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processes},
                                              builtConstants(), bundle);
        makeDirectories(sessionDirectory()); // as the launch does
    }
    ~Agent() {
        // The worker the save restarted leaves by itself; collect it before the agent goes.
        for (auto& [name, process] : agent->processes)
            process->waitForExit(10000);
    }

    void configure(const QJsonObject& configuration) {
        writeFile(agent->config(Service::worker),
                  QJsonDocument(configuration).toJson(QJsonDocument::Compact));
    }

    // Opens the window, types the key and presses the test button.
    void pressTest(const QString& key) {
        agent->settings();
        agent->keyField->setText(key);
        QTest::mouseClick(agent->testButton, Qt::LeftButton);
    }

    bool finished() const { return agent->testButton->isEnabled(); }

    TempHome home;
    FakeClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    FakeProcessControl processes;
    std::unique_ptr<AppDelegate> agent;
};

} // namespace

Q_DECLARE_METATYPE(tallowbay::ProviderTestCommand)

class ProviderProbeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The runner: the whole of standard output, nothing else of this process.
    void childSeesOnlyWhatItIsGiven() {
        // A descriptor opened without close-on-exec must not reach the child either.
        const int stray = ::open("/dev/null", O_RDONLY);
        QVERIFY(stray >= 3);
        const QString program = QStringLiteral(R"PY(
import json, os, sys
env = dict(e.decode().split("=", 1) for e in open("/proc/self/environ", "rb").read().split(b"\0") if e)
others = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        others.append(fd)
    except OSError:
        pass
sys.stderr.write("noise on standard error\n" * 1000)
print(json.dumps({"ok": False, "error": json.dumps({
    "env": env, "others": others, "cwd": os.getcwd(),
    "out": os.readlink("/proc/self/fd/1")[:5], "err": os.readlink("/proc/self/fd/2"),
    "group": os.getpgrp() == os.getpid()})}))
)PY");
        const ProviderTestRun run =
            runProviderTestProcess(python(program, {{"ONLY", "this"}, {"AND", "that=1"}}), 10s);
        ::close(stray);
        QCOMPARE(run.outcome, ProviderTestRun::Outcome::answered);
        const QJsonObject answer = QJsonDocument::fromJson(run.output).object();
        const QJsonObject seen =
            QJsonDocument::fromJson(answer.value("error").toString().toUtf8()).object();
        QCOMPARE(seen.value("env").toObject(), (QJsonObject{{"ONLY", "this"}, {"AND", "that=1"}}));
        QCOMPARE(seen.value("others").toArray(), QJsonArray());
        QCOMPARE(seen.value("cwd").toString(), QDir::currentPath());
        QCOMPARE(seen.value("out").toString(), QStringLiteral("pipe:"));
        QCOMPARE(seen.value("err").toString(), QStringLiteral("/dev/null"));
        QCOMPARE(seen.value("group").toBool(), true);
    }

    void longAnswerIsReadWhole() {
        // Far more than a pipe holds: a runner that waited before reading would hang here.
        const ProviderTestRun run = runProviderTestProcess(
            python("import json; print(json.dumps({'ok': False, 'error': 'x' * 600000}))"), 20s);
        QCOMPARE(run.outcome, ProviderTestRun::Outcome::answered);
        QCOMPARE(providerTestMessage(run), failedWith + QString(600000, QChar('x')));
    }

    void outcomesOtherThanAnAnswer_data() {
        QTest::addColumn<ProviderTestCommand>("command");
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<int>("outcome");
        QTest::newRow("missing executable")
            << ProviderTestCommand{"/nonexistent/python3.12", {}, {}} << 10000
            << int(ProviderTestRun::Outcome::notLaunched);
        QTest::newRow("not executable") << ProviderTestCommand{"/etc/hostname", {}, {}} << 10000
                                        << int(ProviderTestRun::Outcome::notLaunched);
        QTest::newRow("never answers") << shell("echo '{\"ok\": true}'; exec sleep 30") << 400
                                       << int(ProviderTestRun::Outcome::timedOut);
        QTest::newRow("closes its output, keeps running")
            << shell("echo '{\"ok\": true}'; exec 1>&-; exec sleep 30") << 400
            << int(ProviderTestRun::Outcome::timedOut);
        QTest::newRow("output beyond the limit")
            << python("import sys; sys.stdout.write('{\"ok\": true, \"p\": \"' + 'x' * 2000000 + "
                      "'\"}')")
            << 20000 << int(ProviderTestRun::Outcome::unusableOutput);
    }
    void outcomesOtherThanAnAnswer() {
        QFETCH(ProviderTestCommand, command);
        QFETCH(int, boundMs);
        QFETCH(int, outcome);
        const int before = openDescriptorCount();
        QElapsedTimer timer;
        timer.start();
        const ProviderTestRun run =
            runProviderTestProcess(command, std::chrono::milliseconds(boundMs));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(int(run.outcome), outcome);
        QCOMPARE(providerTestMessage(run), general);
        QCOMPARE(openDescriptorCount(), before);
        if (boundMs < 1000)
            QVERIFY2(elapsed < boundMs + 2000, qPrintable(QString::number(elapsed) + " ms"));
    }

    // A worker that answers and leaves, while something it started holds the answer's pipe
    // open: the straggler is ended with the worker, and the answer counts.
    void workerEndsWhatItStarted() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString pidFile = dir.filePath("straggler");
        const ProviderTestRun run = runProviderTestProcess(
            shell("sleep 30 & echo $! > '" + pidFile + "'; echo '{\"ok\": true}'; exit 0"), 20s);
        QCOMPARE(run.outcome, ProviderTestRun::Outcome::answered);
        QCOMPARE(providerTestMessage(run), success);
        const qint64 straggler = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(straggler > 0);
        QVERIFY(processEnded(straggler)); // collected before the run returned
    }

    // The test button against the stand-in worker; its log lines go to standard error, so
    // every answered row also shows that standard error stays out of the answer.
    void answersOfTheWorker_data() {
        QTest::addColumn<QJsonObject>("steering");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        QTest::newRow("key typed, model set") << QJsonObject() << "  sk-typed \n" << success;
        QTest::newRow("recorded key missing from the key store")
            << QJsonObject{{"deepseek_keychain", true}} << ""
            << failedWith + QStringLiteral("未找到 DeepSeek API 密钥");
        QTest::newRow("error text")
            << QJsonObject{{"devkit_test_result",
                            QJsonObject{{"ok", false}, {"error", "quota exceeded"}}}}
            << "sk-typed" << failedWith + "quota exceeded";
        QTest::newRow("ok true despite an error text")
            << QJsonObject{{"devkit_test_result", QJsonObject{{"ok", true}, {"error", "x"}}}}
            << "sk-typed" << success;
        QTest::newRow("no ok") << QJsonObject{{"devkit_test_result", QJsonObject{{"error", 5}}}}
                               << "sk-typed" << failedWith + "unknown_error";
        QTest::newRow("ok as text")
            << QJsonObject{{"devkit_test_result", QJsonObject{{"ok", "true"}}}} << "sk-typed"
            << failedWith + "unknown_error";
        QTest::newRow("not an object")
            << QJsonObject{{"devkit_test_result", QJsonArray{true}}} << "sk-typed" << general;
        QTest::newRow("log line before the answer")
            << QJsonObject{{"devkit_test_result", "checking\n{\"ok\": true}\n"}} << "sk-typed"
            << general;
        QTest::newRow("nothing at all")
            << QJsonObject{{"devkit_test_result", ""}} << "sk-typed" << general;
        QTest::newRow("slow, within the bound")
            << QJsonObject{{"devkit_test_delay", 1.5}} << "sk-typed" << success;
    }
    void answersOfTheWorker() {
        QFETCH(QJsonObject, steering);
        QFETCH(QString, key);
        QFETCH(QString, message);
        Agent a;
        a.configure(workerConfiguration(steering));
        a.agent->settings();
        a.agent->keyField->setText(key);
        // Only the press is timed: building the window is no part of the test's start.
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(a.agent->testButton, Qt::LeftButton);
        const qint64 returnedAfter = timer.elapsed();
        // Saved first: the key went to the key store and left the field.
        QCOMPARE(a.agent->keyField->text(), QString());
        if (!key.trimmed().isEmpty())
            QVERIFY(a.secrets.items.size() == 1 &&
                    a.secrets.items.first() == key.trimmed().toUtf8());
        QVERIFY(!a.agent->testButton->isEnabled());
        QCOMPARE(a.agent->note->text(), progress);
        QTRY_VERIFY_WITH_TIMEOUT(a.finished(), 30000);
        QCOMPARE(a.agent->note->text(), message);
        qInfo("test button returned after %lld ms; answer after %lld ms", returnedAfter,
              timer.elapsed());
        QVERIFY(returnedAfter < 1000); // the worker runs in the background
    }

    void refusedSaveRunsNoTest() {
        Agent a;
        a.configure(workerConfiguration({{"deepseek_model", 1}}));
        a.agent->settings();
        a.agent->modelField->setText(" ");
        a.agent->keyField->setText("sk-typed");
        QTest::mouseClick(a.agent->testButton, Qt::LeftButton);
        QCOMPARE(a.agent->note->text(), QStringLiteral("请填写有效的聊天模型名称。"));
        QVERIFY(a.agent->testButton->isEnabled());
        QCOMPARE(a.agent->keyField->text(), QStringLiteral("sk-typed"));
        QVERIFY(a.secrets.items.isEmpty());
        QTest::qWait(300);
        QCOMPARE(a.agent->note->text(), QStringLiteral("请填写有效的聊天模型名称。"));
    }

    void unusableInterpreter_data() {
        QTest::addColumn<bool>("present");
        QTest::newRow("missing") << false;
        QTest::newRow("not executable") << true;
    }
    void unusableInterpreter() {
        QFETCH(bool, present);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString bundle = dir.filePath("Tallowbay.app");
        const QString resources = bundle + "/Contents/Resources";
        QVERIFY(QDir().mkpath(resources));
        QVERIFY(QFile::copy(QStringLiteral(TALLOWBAY_BUNDLE_DIR) +
                                "/Contents/Resources/mac_voice_worker.py",
                            resources + "/mac_voice_worker.py"));
        if (present)
            writeFile(pythonURL(resources), "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        Agent a(bundle);
        a.configure(workerConfiguration({{"deepseek_keychain", true}}));
        const int before = openDescriptorCount();
        a.pressTest(QString());
        QTRY_VERIFY_WITH_TIMEOUT(a.finished(), 30000);
        QCOMPARE(a.agent->note->text(), general);
        QCOMPARE(openDescriptorCount(), before);
    }

    // A worker that never answers in time: the bound ends it, the general failure is shown
    // and the button comes back. Meanwhile the window stays usable, even closed and opened.
    void workerBeyondTheBound() {
        Agent a;
        a.configure(workerConfiguration({{"devkit_test_delay", 30}}));
        a.agent->settings();
        a.agent->keyField->setText("sk-typed");
        QElapsedTimer timer;
        timer.start();
        startProviderTest(*a.agent, 1500ms);
        // A start that waited for the worker would return only once the bound ended it.
        QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(a.agent->note->text(), progress);
        a.agent->window->close();
        a.agent->modelField->setText("edited while testing"); // the main thread is free
        // The worker would answer after 30 s: finishing well before shows the bound at work.
        QTRY_VERIFY_WITH_TIMEOUT(a.finished(), 10'000);
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));
        a.agent->settings();
        QVERIFY(a.agent->window->isVisible());
        QCOMPARE(a.agent->note->text(), general);
        QCOMPARE(a.agent->modelField->text(), QStringLiteral("edited while testing"));
    }

    // The provider switched to OpenAI while the test ran: the button stays disabled, as the
    // switch left it, when the result comes.
    void switchedProviderKeepsTheButtonDisabled() {
        Agent a;
        a.configure(workerConfiguration({{"devkit_test_delay", 0.5}}));
        a.pressTest("sk-typed");
        a.agent->providerPopup->setCurrentIndex(1);
        a.agent->providerChanged();
        QTRY_COMPARE_WITH_TIMEOUT(a.agent->note->text(), success, 30000);
        QVERIFY(!a.agent->testButton->isEnabled());
    }
};

QTEST_MAIN(ProviderProbeTest)
#include "test_provider_probe.moc"
