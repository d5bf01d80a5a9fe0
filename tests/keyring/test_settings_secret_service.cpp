// Saving the settings and testing the provider end to end over the real secret service
// (gnome-keyring in the private D-Bus session of tests/support/with-keyring): the window, the
// key store, voice-worker.json, the worker's environment built from the stored key and the
// stand-in worker's answer.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/key_store.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/linux/libsecret_store.h"
#include "support/agent_harness.h"

#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The key-chain prefix of this build's bundle, which names its items.
const QString keychainPrefix = builtConstants().keychainPrefix();

const QString success = QStringLiteral("DeepSeek 密钥和模型验证成功。可在圆屏单击 BOOT "
                                       "开始录音，再次单击发送；识别与朗读会在实际对话时验证。");
const QString saved = QStringLiteral("已保存到本机，当前任务结束后应用。连接验证不播放声音。");

} // namespace

class SettingsSecretServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Keys are written to the session's secret service: only ever the private one.
        if (!insidePrivateKeyring())
            QFAIL("run this test through tests/support/with-keyring");
    }

    void saveAndTestThroughTheSecretService() {
        // The agent over the session's real secret service.
        BasicAgentHarness<LibsecretStore> h;
        AppDelegate& agent = *h.agent;
        LibsecretStore& store = h.secrets;
        makeDirectories(sessionDirectory()); // as the launch does
        const QString file = agent.config(Service::worker);
        const QByteArray legacy = " sk-legacy-e2e ";
        const QByteArray typed = "sk-deepseek-e2e";
        // A paired Mac of an older version, with its OpenAI key in the file. The worker the
        // save restarts leaves again at once.
        writeFile(file, QJsonDocument(QJsonObject{{"worker_token", QString(40, QChar('w'))},
                                                  {"chat_provider", "openai"},
                                                  {"chat_model", "gpt-4o"},
                                                  {"openai_api_key", QString::fromUtf8(legacy)},
                                                  {"devkit_exit_after", 0},
                                                  {"devkit_no_status", true}})
                            .toJson());

        agent.settings();
        QCOMPARE(agent.providerPopup->currentIndex(), 1);
        agent.providerPopup->setCurrentIndex(0);
        agent.providerChanged();
        agent.keyField->setText(QString(QChar(0x3000)) + QString::fromUtf8(typed) + "\n");
        QTest::mouseClick(agent.testButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(agent.testButton->isEnabled(), 30000);
        // The stand-in worker answers ok only when its environment carried the key.
        QCOMPARE(agent.note->text(), success);

        // Both keys are in the secret service, exactly as given (the typed one trimmed).
        QVERIFY(providerKey(store, keychainPrefix, QStringLiteral("deepseek")) ==
                QString::fromUtf8(typed));
        QVERIFY(providerKey(store, keychainPrefix, QStringLiteral("openai")) ==
                QString::fromUtf8(legacy));
        const QJsonObject after = readJSON(file);
        QVERIFY(!after.contains("openai_api_key"));
        QCOMPARE(after.value("openai_keychain"), QJsonValue(true));
        QCOMPARE(after.value("deepseek_keychain"), QJsonValue(true));
        QCOMPARE(after.value("chat_provider"), QJsonValue("deepseek"));
        QCOMPARE(after.value("chat_model"), QJsonValue("gpt-4o"));
        QVERIFY(!readFile(file).contains(typed.trimmed()));
        QVERIFY(!readFile(file).contains(legacy.trimmed()));

        // A new key replaces the stored one.
        const QByteArray second = "sk-deepseek-second";
        agent.keyField->setText(QString::fromUtf8(second));
        QTest::mouseClick(agent.window->findChild<QPushButton*>("saveButton"), Qt::LeftButton);
        QVERIFY(agent.note->text() == saved ||
                agent.note->text() == QStringLiteral("配置已保存，正在重新连接。"));
        QVERIFY(providerKey(store, keychainPrefix, QStringLiteral("deepseek")) ==
                QString::fromUtf8(second));

        // The restarted worker had the key in its environment and kept it out of its log.
        for (auto& [name, process] : agent.processes)
            QVERIFY(process->waitForExit(10000));
        const QByteArray log = readFile(logFilePath(Service::worker));
        QVERIFY(log.contains("provider key=<hidden"));
        QVERIFY(!log.contains(typed) && !log.contains(second));
    }
};

QTEST_MAIN(SettingsSecretServiceTest)
#include "test_settings_secret_service.moc"
