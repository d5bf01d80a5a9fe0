// The diagnostic log as the user would send it in: an agent pairs with the stand-in console
// (first with a wrong password), saves a provider key, and then the real agent of an
// installed bundle updates itself through the updater to the next version. The log in the
// support directory is 0600, tells why the wrong password failed and how the update went,
// and holds none of the secrets that passed through the agent.
//
// The settings window of a separate agent process cannot be driven from outside here, so the
// pairing and the saving run in this process, with the real sink installed, the real network
// and processes, in the same HOME as the real agent that then updates.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/diagnostic_sink.h"
#include "platform/clock.h"
#include "platform/linux/linux_process_control.h"
#include "support/fake_desktop.h"
#include "support/fake_secret_store.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <utility>
#include <vector>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");
const QString pairingFailedText =
    QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");
const QString savedText = QStringLiteral("已保存到本机，当前任务结束后应用。连接验证不播放声音。");

// Sets an environment variable for a scope, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QString& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedVariable() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

void typeAndClick(AppDelegate& agent, const char* field, const QString& text, const char* button) {
    auto* edit = agent.window->findChild<QLineEdit*>(QLatin1String(field));
    auto* push = agent.window->findChild<QPushButton*>(QLatin1String(button));
    QVERIFY(edit && push);
    edit->setText(QString());
    QTest::keyClicks(edit, text);
    QTest::mouseClick(push, Qt::LeftButton);
}

} // namespace

class DiagnosticLogEndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void logTellsWhatHappenedAndKeepsNoSecret() {
        const QString other = otherAgentRunning();
        QVERIFY2(other.isEmpty(), qPrintable(other));
        StandInConsole console;
        console.recordSessions();
        QVERIFY(console.start());
        QVERIFY(console.publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));

        UpdateScenario scenario; // the installed 2.4.4 bundle, configured with stand-in tokens
        const QString wrongPassword = QStringLiteral("wrong-Pw-7c1e9a");
        const QString providerKey = QStringLiteral("sk-provider-key-5b2f0d8e");
        const QString model = QStringLiteral("model-marker-9e4a7c");

        {
            ScopedVariable home("HOME", scenario.box.home());
            QTemporaryDir runtime; // this agent's single-instance place, apart from the real one
            ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime.path());
            QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner |
                                                              QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner));
            const QtMessageHandler before =
                installDiagnosticLog(diagnosticLogPath(), DiagnosticLogStart::cutFirst);
            const auto restoreHandler = qScopeGuard([before] { qInstallMessageHandler(before); });

            SystemClock clock;
            FakeSecretStore secrets;
            FakeDesktop desktop;
            LinuxProcessControl processes;
            AppDelegate agent(Platform{clock, secrets, desktop, processes}, builtConstants(),
                              QStringLiteral(TALLOWBAY_BUNDLE_DIR));
            agent.applicationDidFinishLaunching();
            agent.settings();
            QVERIFY(agent.window && agent.note);

            typeAndClick(agent, "password", wrongPassword, "pairButton");
            QTRY_COMPARE_WITH_TIMEOUT(agent.note->text(), pairingFailedText, 60'000);
            typeAndClick(agent, "password", console.adminPassword(), "pairButton");
            QTRY_COMPARE_WITH_TIMEOUT(agent.note->text(), pairedText, 60'000);

            agent.providerPopup->setCurrentIndex(0);
            agent.modelField->setText(model);
            typeAndClick(agent, "keyField", providerKey, "saveButton");
            QCOMPARE(agent.note->text(), savedText);
            QCOMPARE(secrets.items.size(), 1);

            agent.quit();
            QTRY_COMPARE_WITH_TIMEOUT(desktop.terminateRequests, 1, 30'000);
            QVERIFY(agent.applicationShouldTerminate());
        }

        // The real agent of the installed bundle, with the paired configuration, updates.
        scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(
            versionOf(scenario.installed) == QLatin1String("2.4.5") &&
                !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                QFileInfo::exists(scenario.supportFile("update-ready.json")),
            120'000);
        scenario.box.stopEverythingInside();

        const QString path = scenario.supportFile("Tallowbay.log");
        QCOMPARE(permissionBits(path), 0600);
        const QByteArray log = readFile(path);
        // Why the wrong password failed, and the road of the update through the agent, the
        // updater and the new version.
        const std::vector<QByteArray> expected{
            "tallowbay.pairing info: the console answered \"/admin/login\" with HTTP status 401",
            "tallowbay.pairing info: pairing refused: unavailable",
            "tallowbay.pairing info: paired with",
            "tallowbay.settings info: settings saved to",
            "tallowbay.update info: update \"2.4.5\" found",
            "tallowbay.update info: update \"2.4.5\" staged",
            "tallowbay.update info: installing \"2.4.5\"",
            "tallowbay.update info: version \"2.4.5\" confirmed its start",
        };
        for (const QByteArray& line : expected)
            QVERIFY2(log.contains(line), line.constData());

        const QJsonObject metrics = readObject(scenario.box.configFile(QStringLiteral("metrics")));
        const QJsonObject worker = readObject(scenario.box.configFile(QStringLiteral("worker")));
        const QList<QByteArray> cookies = console.issuedSessions();
        QCOMPARE(cookies.size(), 1); // the one successful login
        const std::vector<std::pair<const char*, QByteArray>> secretsToAvoid{
            {"admin password", console.adminPassword().toUtf8()},
            {"wrong password", wrongPassword.toUtf8()},
            {"write token", metrics.value("write_token").toString().toUtf8()},
            {"worker token", worker.value("worker_token").toString().toUtf8()},
            {"provider key", providerKey.toUtf8()},
            {"session cookie", cookies.first()},
            {"configuration content (chat model)", model.toUtf8()},
        };
        for (const auto& [name, secret] : secretsToAvoid) {
            QVERIFY2(secret.size() >= 8, name); // a value was found to look for
            QVERIFY2(!log.contains(secret), name);
        }
    }
};

QTEST_MAIN(DiagnosticLogEndToEndTest)
#include "test_diagnostic_log_e2e.moc"
