// The settings window as the user sees it, offscreen: the layout, the values it starts with,
// the provider switch, and that it is built once and kept.
#include "core/app_delegate.h"
#include "support/agent_harness.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The placeholder shows which provider a typed key would belong to, so the tests compare it after
// prefilling and after each switch. The layout table uses the DeepSeek text because a window
// without a configuration starts with that provider.
const QString deepseekKeyPlaceholder = QStringLiteral("DeepSeek API Key（钥匙串保存；留空保留）");
const QString openaiKeyPlaceholder = QStringLiteral("OpenAI API Key（钥匙串保存；留空保留）");

// Takes raw bytes rather than an object so that a row can also supply text that is not valid JSON.
// Write the file before the first settings() call if the prefill is to see it; once the window
// exists, new contents show up at the next provider switch.
void writeWorkerConfiguration(AgentHarness& h, const QByteArray& bytes) {
    writeFile(h.agent->config(Service::worker), bytes);
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The widgets of the window in the order they were added.
QStringList controlOrder(QWidget* window) {
    // Qt keeps children in the order they were parented, and raising or lowering a widget moves it
    // in that list. The names therefore give the stacking order too, with later ones on top.
    // Children that are not widgets are skipped.
    QStringList names;
    for (QObject* child : window->children())
        if (child->isWidgetType())
            names.append(child->objectName());
    return names;
}

// Chooses the provider as a user does, with the keyboard on the pop-up.
void chooseProvider(AgentHarness& h, int index) {
    // Key presses make the combo box emit activated as well as currentIndexChanged, while
    // setCurrentIndex() emits only the latter, so this runs whichever handler a user would
    // trigger. The index must be an entry of the pop-up: asking for 2 with two entries would press
    // Down at the last one forever.
    QComboBox* popup = h.agent->providerPopup;
    popup->setFocus();
    while (popup->currentIndex() != index)
        QTest::keyClick(popup, popup->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
}

} // namespace

// Each test function makes its own AgentHarness and opens the window through settings(), so typed
// text and written files do not carry over between tests or data rows. A function ending in _data
// fills the table for its namesake, which Qt Test runs once per row.
class SettingsWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layout_data() {
        // Frames as laid out: origin at the bottom-left of the 560 × 760 content area, and the
        // distance of the top edge from the top. Font 0 is the default font.
        QTest::addColumn<QString>("name");
        // Selects the branch of checks in layout(): label, field, secure or popup; any other value
        // is checked as a push button.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<int>>("frame"); // x, y, w, h, top
        QTest::addColumn<int>("font");
        // The text of a label, the placeholder of a line edit or the caption of a button. It stays
        // empty for a pop-up, whose entries are in items.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("enabled");
        // The name serves as both the row's tag and the objectName that layout() looks up, so it
        // must match the control exactly. Values are streamed in the order of the addColumn calls
        // above; a new column needs its value at the same position here.
        const auto row = [](const char* name, const char* kind, QList<int> frame, int font,
                            const QString& text, const QStringList& items = {},
                            bool enabled = true) {
            QTest::newRow(name) << QString(name) << QString(kind) << frame << font << text << items
                                << enabled;
        };
        // The last number follows from the others: 760 - 704 - 44 = 12 pixels from the top.
        // Changing y or the height means changing it too.
        row("titleLabel", "label", {24, 704, 512, 44, 12}, 19,
            QStringLiteral("语音对话 · DeepSeek / OpenAI"));
        row("pairingHint", "label", {24, 648, 512, 44, 68}, 13,
            QStringLiteral(
                "首次配对使用网页管理密码，同时连接资源采集和远程任务。已配对时无需重复填写。"));
        row("password", "secure", {24, 612, 512, 28, 120}, 0,
            QStringLiteral("网页管理密码（仅本次使用，不保存）"));
        // Pairing is not built yet: laid out, disabled, without an action.
        row("pairButton", "button", {24, 568, 200, 32, 160}, 0, QStringLiteral("配对并开始运行"));
        row("codexHint", "label", {24, 526, 512, 44, 190}, 13,
            QStringLiteral("Codex 使用当前 Mac 用户已登录的账号。以下路径留空即可自动查找。"));
        row("binaryField", "field", {24, 492, 512, 28, 240}, 0,
            QStringLiteral("Codex 可执行文件路径（可选）"));
        row("providerLabel", "label", {24, 448, 512, 44, 268}, 13,
            QStringLiteral("语音服务商（录音只发送给你选择的服务商）"));
        // The position in this list is the provider number used in the prefill table and by
        // chooseProvider(): 0 for DeepSeek, 1 for OpenAI.
        row("providerPopup", "popup", {24, 430, 512, 32, 298}, 0, QString(),
            {QStringLiteral("DeepSeek · 识别、聊天和朗读"),
             QStringLiteral("OpenAI · 保留已有聊天配置")});
        row("keyField", "secure", {24, 392, 512, 28, 340}, 0, deepseekKeyPlaceholder);
        row("modelField", "field", {24, 352, 512, 28, 380}, 0, QStringLiteral("聊天模型"));
        // The position matters here too: prefill expects 1 for a stored "tide", 2 for local speech
        // and 0 when neither is recognised.
        row("voicePopup", "popup", {24, 308, 512, 32, 420}, 0, QString(),
            {QStringLiteral("DeepSeek Stella · 女声"), QStringLiteral("DeepSeek Tide · 男声"),
             QStringLiteral("Mac 内置语音 · 无额外语音合成 API")});
        row("voiceHint", "label", {24, 250, 512, 44, 466}, 13,
            QStringLiteral(
                "DeepSeek 使用同一密钥完成识别、聊天和朗读。连接验证只读取模型列表，不播音；"
                "语音对话按服务商 API 计费。"));
        row("saveButton", "button", {24, 202, 190, 32, 526}, 0, QStringLiteral("保存并应用"));
        // Enabled here because the starting provider is DeepSeek; with OpenAI selected the button
        // is disabled, as prefill() checks. It shares the save button's row: that one ends at x =
        // 24 + 190 = 214, this one starts at 230.
        row("testButton", "button", {230, 202, 250, 32, 526}, 0,
            QStringLiteral("验证 DeepSeek 连接"));
        // This label also receives the messages of the buttons, so its text here is only what it
        // shows before any action.
        row("note", "label", {24, 50, 512, 130, 580}, 0,
            QStringLiteral(
                "新密钥仅保存到本机钥匙串，不上传管理后台。保存后等待当前任务结束再切换，"
                "圆屏音量保持原设置。"));
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QList<int>, frame);
        QFETCH(int, font);
        QFETCH(QString, text);
        QFETCH(QStringList, items);
        QFETCH(bool, enabled);
        // No configuration is written, so the table describes the window in its default state.
        AgentHarness h;
        h.agent->settings();
        QWidget* window = h.agent->window;
        QVERIFY(window);

        // Only direct children count: the geometry compared below is relative to the parent, so a
        // control nested in another container would have different coordinates.
        QWidget* control = window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
        QVERIFY(control);
        QCOMPARE(frame[4], 760 - frame[1] - frame[3]); // the table agrees with itself
        // Qt measures y downwards from the top, so the rectangle uses the top distance, frame[4],
        // and not the bottom-left y in frame[1].
        QCOMPARE(control->geometry(), QRect(frame[0], frame[4], frame[2], frame[3]));
        QCOMPARE(control->isEnabled(), enabled);
        QCOMPARE(control->font().family(), QApplication::font().family());
        // pixelSize() is -1 for a font set in points, so a positive size in the table also demands
        // that the control's font was set in pixels.
        if (font > 0)
            QCOMPARE(control->font().pixelSize(), font);
        else
            QCOMPARE(control->font(), QApplication::font(control));

        // In each branch qobject_cast gives null for a different widget class, so the check after
        // it also confirms the kind claimed by the table.
        if (kind == "label") {
            auto* label = qobject_cast<QLabel*>(control);
            QVERIFY(label);
            QCOMPARE(label->text(), text);
            QVERIFY(label->wordWrap());
            // With plain text, characters that look like markup are shown as they are instead of
            // being interpreted.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // Tested as a bit because the alignment value also carries the horizontal flags.
            QVERIFY(label->alignment() & Qt::AlignTop);
        } else if (kind == "field" || kind == "secure") {
            auto* field = qobject_cast<QLineEdit*>(control);
            QVERIFY(field);
            QCOMPARE(field->placeholderText(), text);
            QCOMPARE(field->echoMode(), kind == "secure" ? QLineEdit::Password : QLineEdit::Normal);
            QVERIFY(field->isEnabled() && !field->isReadOnly());
        } else if (kind == "popup") {
            auto* popup = qobject_cast<QComboBox*>(control);
            QVERIFY(popup);
            QStringList titles;
            for (int i = 0; i < popup->count(); ++i)
                titles.append(popup->itemText(i));
            QCOMPARE(titles, items);
            QVERIFY(!popup->isEditable());
        } else {
            auto* button = qobject_cast<QPushButton*>(control);
            QVERIFY(button);
            QCOMPARE(button->text(), text);
        }
    }

    void windowIsBuiltOnceInLayoutOrder() {
        AgentHarness h;
        QElapsedTimer timer;
        // The time is only logged; no limit is checked, so a slow machine cannot fail the test
        // here.
        timer.start();
        h.agent->settings();
        qInfo("settings window built and shown in %.2f ms", double(timer.nsecsElapsed()) / 1e6);
        QWidget* window = h.agent->window;
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Tallowbay · 语音与工具设置"));
        QCOMPARE(window->size(), QSize(560, 760));
        // Equal minimum and maximum sizes keep the window fixed, which the absolute frames in the
        // layout table rely on.
        QCOMPARE(window->minimumSize(), QSize(560, 760));
        QCOMPARE(window->maximumSize(), QSize(560, 760));
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));

        // The order is part of the behaviour: by default Qt moves the keyboard focus in the order
        // the widgets were created, and later siblings are drawn over earlier ones.
        QCOMPARE(
            controlOrder(window),
            (QStringList{"titleLabel", "pairingHint", "password", "pairButton", "codexHint",
                         "binaryField", "providerLabel", "providerPopup", "keyField", "modelField",
                         "voicePopup", "voiceHint", "saveButton", "testButton", "note"}));
        // The delegate's fields hold the controls of the same names.
        const QList<QPair<QWidget*, const char*>> fields{
            {h.agent->password, "password"},           {h.agent->binaryField, "binaryField"},
            {h.agent->providerPopup, "providerPopup"}, {h.agent->keyField, "keyField"},
            {h.agent->modelField, "modelField"},       {h.agent->voicePopup, "voicePopup"},
            {h.agent->testButton, "testButton"},       {h.agent->note, "note"}};
        // The pointer is checked before it is used, and the name is the failure message, so a
        // field left unset is reported by name.
        for (const auto& [widget, name] : fields) {
            QVERIFY2(widget, name);
            QCOMPARE(widget->objectName(), QString(name));
            QCOMPARE(widget->parentWidget(), window);
        }
        // The provider pop-up, added after its label, lies above it where they overlap.
        QWidget* inOverlap = window->childAt(100, 305);
        // The point (100, 305) lies in both frames: the label covers y 268 to 311, the pop-up 298
        // to 329. childAt() may return an inner widget of the pop-up, hence the ancestor check.
        QVERIFY(inOverlap == h.agent->providerPopup ||
                h.agent->providerPopup->isAncestorOf(inOverlap));

        // Closing only hides; the next opening shows the very same window.
        QPointer<QWidget> first = window;
        // The QPointer becomes null if the window is destroyed, so the checks that follow do not
        // read a dangling pointer should closing ever delete it.
        window->close();
        QVERIFY(first && !first->isVisible());
        h.agent->settings();
        QCOMPARE(h.agent->window.data(), first.data());
        QVERIFY(first->isVisible());
        // The window has two pop-ups, provider and voice. Building the controls again into the
        // same window would make this four, which the pointer comparison above would not notice.
        QCOMPARE(first->findChildren<QComboBox*>().size(), 2);
    }

    // Opening the settings again brings a minimised window back at its normal size, in front.
    void reopeningRestoresAMinimisedWindow() {
        AgentHarness h;
        h.agent->settings();
        QWidget* window = h.agent->window;
        window->showMinimized();
        // Window state and activation changes can arrive through the event loop, so these checks
        // retry instead of reading the state once.
        QTRY_VERIFY(window->windowState() & Qt::WindowMinimized);

        h.agent->settings();
        QTRY_VERIFY(!(window->windowState() & Qt::WindowMinimized));
        // Stricter than the check before it: the window must not come back maximised or full
        // screen either.
        QCOMPARE(window->windowState(), Qt::WindowNoState);
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(560, 760));
        QTRY_COMPARE(QApplication::activeWindow(), window);
    }

    void buttonsRunTheirActions() {
        // Unpaired: saving refuses, and the test button saves first, so it refuses the same way.
        AgentHarness h;
        h.agent->settings();
        auto* save = h.agent->window->findChild<QPushButton*>("saveButton");
        QVERIFY(save);
        // The click is delivered before mouseClick() returns and the note is compared without
        // waiting, so the refusal has to be shown synchronously.
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(h.agent->note->text(), QStringLiteral("请先配对。"));
        // Both buttons give the same message. Without clearing it, the text left by the first
        // click would satisfy the second comparison even if the test button did nothing.
        h.agent->note->setText(QString());
        QTest::mouseClick(h.agent->testButton, Qt::LeftButton);
        QCOMPARE(h.agent->note->text(), QStringLiteral("请先配对。"));
        // A refusal must leave the button usable, so that the user can try again after pairing.
        QVERIFY(h.agent->testButton->isEnabled());
        // The pair button pairs: with the password field empty it asks for the password.
        auto* pair = h.agent->window->findChild<QPushButton*>("pairButton");
        QVERIFY(pair && pair->isEnabled());
        h.agent->note->setText(QString());
        QTest::mouseClick(pair, Qt::LeftButton);
        QCOMPARE(h.agent->note->text(), QStringLiteral("请输入网页管理密码。"));
    }

    void prefill_data() {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<QString>("codex");
        // The index expected in the provider pop-up. The rows below imply the order of decision: a
        // chat_provider that is text settles it, then a non-empty openai_api_key, then
        // openai_keychain being true; otherwise DeepSeek.
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("voice");
        // The model expected when DeepSeek is selected and the file has no usable deepseek_model.
        // OpenAI has no such default: its field stays empty.
        const QString flash = QStringLiteral("deepseek-flash");
        QTest::newRow("no file") << QByteArray() << "" << 0 << flash << 0;
        // The closing brace is missing, so nothing is taken from the file, not even the provider
        // that can be read in its text.
        QTest::newRow("not JSON") << QByteArray("{\"chat_provider\": \"openai\"") << "" << 0
                                  << flash << 0;
        // The object inside the array is not looked at: the top level itself must be an object.
        QTest::newRow("an array") << QByteArray("[{\"chat_provider\": \"openai\"}]") << "" << 0
                                  << flash << 0;
        // Both models are recorded, and the provider decides which one is shown: chat_model for
        // OpenAI, deepseek_model for DeepSeek.
        QTest::newRow("OpenAI recorded") << json({{"chat_provider", "openai"},
                                                  {"chat_model", "gpt-4o"},
                                                  {"deepseek_model", "deepseek-chat"},
                                                  {"codex_binary", "/opt/codex"}})
                                         << "/opt/codex" << 1 << "gpt-4o" << 0;
        // The other provider's model is not borrowed: the field is empty although deepseek_model
        // is present.
        QTest::newRow("OpenAI without a model")
            << json({{"chat_provider", "openai"}, {"deepseek_model", "deepseek-chat"}}) << "" << 1
            << "" << 0;
        QTest::newRow("DeepSeek recorded, Tide") << json({{"chat_provider", "deepseek"},
                                                          {"deepseek_model", "deepseek-chat"},
                                                          {"chat_model", "gpt-4o"},
                                                          {"deepseek_voice", "tide"}})
                                                 << "" << 0 << "deepseek-chat" << 1;
        QTest::newRow("local speech wins over Tide") << json({{"chat_provider", "deepseek"},
                                                              {"deepseek_voice", "tide"},
                                                              {"tts_provider", "local"}})
                                                     << "" << 0 << flash << 2;
        // The voice is read whatever the provider is; under OpenAI its pop-up is disabled but
        // still shows the stored choice.
        QTest::newRow("voice chosen under OpenAI too")
            << json({{"chat_provider", "openai"}, {"deepseek_voice", "tide"}}) << "" << 1 << ""
            << 1;
        // Values are compared with their case: neither "Tide" nor "LOCAL" matches, so the first
        // voice is selected.
        QTest::newRow("unknown voice and speech")
            << json({{"deepseek_voice", "Tide"}, {"tts_provider", "LOCAL"}}) << "" << 0 << flash
            << 0;
        // The mismatch in case does not make the provider count as missing. The text is present
        // but is not "deepseek", so OpenAI is selected and chat_model supplies "m".
        QTest::newRow("provider with a capital letter is not DeepSeek")
            << json({{"chat_provider", "DeepSeek"}, {"chat_model", "m"}}) << "" << 1 << "m" << 0;
        QTest::newRow("provider as a number counts as missing")
            << json({{"chat_provider", 5}, {"openai_keychain", false}}) << "" << 0 << flash << 0;
        QTest::newRow("plain OpenAI key")
            << json({{"openai_api_key", "sk-plain"}}) << "" << 1 << "" << 0;
        // An empty key does not count as a key, and the decision moves on to the key chain flag.
        QTest::newRow("empty plain key, OpenAI in the key chain")
            << json({{"openai_api_key", ""}, {"openai_keychain", true}}) << "" << 1 << "" << 0;
        QTest::newRow("empty plain key alone")
            << json({{"openai_api_key", ""}}) << "" << 0 << flash << 0;
        // The flag has to be a JSON boolean; the text "true" leaves DeepSeek selected.
        QTest::newRow("key chain flag as text")
            << json({{"openai_keychain", "true"}}) << "" << 0 << flash << 0;
        QTest::newRow("recorded provider wins over an OpenAI key")
            << json({{"chat_provider", "deepseek"}, {"openai_api_key", "sk-plain"}}) << "" << 0
            << flash << 0;
        // Each value of the wrong type is treated as absent on its own: an empty path, the default
        // model and the first voice.
        QTest::newRow("values of the wrong type")
            << json({{"codex_binary", 7}, {"deepseek_model", 1.5}, {"deepseek_voice", true}}) << ""
            << 0 << flash << 0;
    }
    void prefill() {
        QFETCH(QByteArray, file);
        QFETCH(QString, codex);
        QFETCH(int, provider);
        QFETCH(QString, model);
        QFETCH(int, voice);
        AgentHarness h;
        // An empty array leaves the file out altogether, so that row covers a missing file and not
        // one of zero length. Writing must come before settings(), which reads the values while
        // building the window.
        if (!file.isEmpty())
            writeWorkerConfiguration(h, file);
        h.agent->settings();
        QCOMPARE(h.agent->binaryField->text(), codex);
        QCOMPARE(h.agent->providerPopup->currentIndex(), provider);
        QCOMPARE(h.agent->modelField->text(), model);
        QCOMPARE(h.agent->voicePopup->currentIndex(), voice);
        // Neither secret field is ever filled from stored data.
        QCOMPARE(h.agent->password->text(), QString());
        QCOMPARE(h.agent->keyField->text(), QString());
        QCOMPARE(h.agent->keyField->placeholderText(),
                 provider == 0 ? deepseekKeyPlaceholder : openaiKeyPlaceholder);
        // Voice selection and the connection test belong to DeepSeek, so both controls follow the
        // provider.
        QCOMPARE(h.agent->voicePopup->isEnabled(), provider == 0);
        QCOMPARE(h.agent->testButton->isEnabled(), provider == 0);
        // Reading the file is all the window does with it.
        if (!file.isEmpty())
            QCOMPARE(readFile(h.agent->config(Service::worker)), file);
    }

    void providerSwitchShowsStoredValues() {
        AgentHarness h;
        writeWorkerConfiguration(h, json({{"chat_provider", "deepseek"},
                                          {"deepseek_model", "deepseek-chat"},
                                          {"chat_model", "gpt-4o-mini"},
                                          {"deepseek_voice", "tide"}}));
        h.agent->settings();
        QCOMPARE(h.agent->modelField->text(), QStringLiteral("deepseek-chat"));

        // Typed values are discarded by a switch, and the other provider's stored ones shown.
        QTest::keyClicks(h.agent->keyField, "typed-key");
        h.agent->modelField->setText("typed-model");
        // Differs from the stored "tide", which is index 1, so the check after the switch can tell
        // a reload from a selection left alone.
        h.agent->voicePopup->setCurrentIndex(2);
        chooseProvider(h, 1);
        QCOMPARE(h.agent->modelField->text(), QStringLiteral("gpt-4o-mini"));
        QCOMPARE(h.agent->keyField->text(), QString());
        QCOMPARE(h.agent->keyField->placeholderText(), openaiKeyPlaceholder);
        QVERIFY(!h.agent->voicePopup->isEnabled());
        QVERIFY(!h.agent->testButton->isEnabled());
        QCOMPARE(h.agent->voicePopup->currentIndex(), 1); // from the file

        // The same in the other direction: a key typed for one provider must not stay in the field
        // once it stands for the other.
        QTest::keyClicks(h.agent->keyField, "other-key");
        h.agent->modelField->setText("other-model");
        chooseProvider(h, 0);
        QCOMPARE(h.agent->modelField->text(), QStringLiteral("deepseek-chat"));
        QCOMPARE(h.agent->keyField->text(), QString());
        QCOMPARE(h.agent->keyField->placeholderText(), deepseekKeyPlaceholder);
        QVERIFY(h.agent->voicePopup->isEnabled());
        QVERIFY(h.agent->testButton->isEnabled());
        QCOMPARE(h.agent->voicePopup->currentIndex(), 1);

        // The file is read again at every switch: a model saved meanwhile shows up.
        writeWorkerConfiguration(h, json({{"chat_provider", "deepseek"},
                                          {"deepseek_model", "deepseek-chat"},
                                          {"chat_model", "gpt-5"}}));
        chooseProvider(h, 1);
        QCOMPARE(h.agent->modelField->text(), QStringLiteral("gpt-5"));
        // The new file has no deepseek_voice, so the pop-up falls from 1 back to 0. This shows
        // that a switch reloads the voice along with the model.
        QCOMPARE(h.agent->voicePopup->currentIndex(), 0);
    }

    void secondOpeningShowsUnsavedEdits() {
        AgentHarness h;
        writeWorkerConfiguration(
            h, json({{"chat_provider", "deepseek"}, {"deepseek_model", "deepseek-chat"}}));
        h.agent->settings();
        QTest::keyClicks(h.agent->password, "admin-pass");
        h.agent->binaryField->setText("/typed/codex");
        h.agent->modelField->setText("typed-model");
        QTest::keyClicks(h.agent->keyField, "typed-key");
        h.agent->voicePopup->setCurrentIndex(2);
        h.agent->window->close();

        // The file changes behind the window's back; the window is not re-read.
        writeWorkerConfiguration(h, json({{"chat_provider", "openai"}, {"chat_model", "gpt"}}));
        // Unlike a provider switch, reopening must not load the file. A reload would show provider
        // 1 and the model "gpt", whereas the checks below expect provider 0 and the typed text,
        // including both secret fields.
        h.agent->settings();
        QVERIFY(h.agent->window->isVisible());
        QCOMPARE(h.agent->password->text(), QStringLiteral("admin-pass"));
        QCOMPARE(h.agent->binaryField->text(), QStringLiteral("/typed/codex"));
        QCOMPARE(h.agent->modelField->text(), QStringLiteral("typed-model"));
        QCOMPARE(h.agent->keyField->text(), QStringLiteral("typed-key"));
        QCOMPARE(h.agent->providerPopup->currentIndex(), 0);
        QCOMPARE(h.agent->voicePopup->currentIndex(), 2);
    }
};

// Widgets need a QApplication, which this macro creates before running the tests. The moc file is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(SettingsWindowTest)
#include "test_settings_window.moc"
