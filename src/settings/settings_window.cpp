// The settings window: built once on first use and kept, it only collects and shows. Saving
// (save_tools.cpp) and the connection test (provider_test.cpp) read its controls through the
// delegate's fields.
#include "settings/settings_window.h"

#include "core/app_delegate.h"
#include "core/state_files.h"
#include "core/widget_keeper.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

namespace tallowbay {
namespace {

// A frame of the layout: x, y, width and height in points with the origin at the bottom-left
// corner of the content area, y growing upwards, as the layout was drawn.
struct Frame {
    int x, y, width, height;
};

// The same frame in the widget's coordinates: origin at the top-left, y growing downwards.
QRect topLeftGeometry(Frame f) {
    return QRect(f.x, settingsWindowSize.height() - f.y - f.height, f.width, f.height);
}

template <class W> W* place(W* widget, const char* name, Frame frame) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(topLeftGeometry(frame));
    return widget;
}

// A multi-line, wrapping, non-editable label. Plain text only: the note line also shows
// the worker's own error text, which must never be read as markup.
QLabel* wrappingLabel(QWidget* parent, const char* name, Frame frame, const QString& text,
                      int points = 0) {
    auto* label = place(new QLabel(text, parent), name, frame);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (points > 0)
        label->setFont(systemFontOfSize(points));
    return label;
}

QLineEdit* textField(QWidget* parent, const char* name, Frame frame, const QString& placeholder,
                     bool secure) {
    auto* field = place(new QLineEdit(parent), name, frame);
    field->setPlaceholderText(placeholder);
    if (secure) {
        // Shown as dots, never copied out, and kept away from input-method prediction.
        field->setEchoMode(QLineEdit::Password);
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                   Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    return field;
}

QComboBox* popUpButton(QWidget* parent, const char* name, Frame frame, const QStringList& items) {
    auto* popup = place(new QComboBox(parent), name, frame);
    popup->addItems(items);
    return popup;
}

QPushButton* pushButton(QWidget* parent, const char* name, Frame frame, const QString& title) {
    return place(new QPushButton(title, parent), name, frame);
}

QString stringValue(const QJsonObject& object, const char* key, const QString& otherwise = {}) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : otherwise;
}

// The provider shown when the window is built: the recorded one, else OpenAI when an OpenAI
// key is recorded anywhere, else DeepSeek.
QString initialProvider(const QJsonObject& configuration) {
    const QJsonValue chosen = configuration.value(QLatin1String("chat_provider"));
    if (chosen.isString())
        return chosen.toString();
    const QJsonValue plain = configuration.value(QLatin1String("openai_api_key"));
    if (plain.isString() && !plain.toString().isEmpty())
        return QStringLiteral("openai");
    const QJsonValue inKeychain = configuration.value(QLatin1String("openai_keychain"));
    if (inKeychain.isBool() && inKeychain.toBool())
        return QStringLiteral("openai");
    return QStringLiteral("deepseek");
}

} // namespace

QString settingsWindowTitle() {
    return QStringLiteral("Tallowbay · 语音与工具设置");
}

QFont systemFontOfSize(int points) {
    QFont font = QApplication::font();
    font.setPixelSize(points);
    return font;
}

QWidget* createSettingsWindow() {
    auto* window =
        new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                 Qt::WindowMinimizeButtonHint);
    window->setObjectName(QStringLiteral("settingsWindow"));
    window->setWindowTitle(settingsWindowTitle());
    window->setFixedSize(settingsWindowSize);
    return window;
}

// Built on first use and kept for the life of the agent; every later call brings the same
// window forward with whatever its controls hold, unsaved edits included.
void AppDelegate::settings() {
    if (window) {
        // Brought back as it was laid out: a minimised (or closed) window is shown at its
        // normal size, in front, as the active window; show() alone leaves it minimised.
        window->showNormal();
        window->raise();
        window->activateWindow();
        return;
    }

    QWidget* pane = keepWith(createSettingsWindow(), this);
    window = pane;
    const QJsonObject configuration = readJSON(config(Service::worker));

    // The controls in the order of the layout, which is also the keyboard focus order; a
    // control added later lies above an earlier one it overlaps (the provider pop-up above
    // its label).
    wrappingLabel(pane, "titleLabel", {24, 704, 512, 44},
                  QStringLiteral("语音对话 · DeepSeek / OpenAI"), 19);
    wrappingLabel(
        pane, "pairingHint", {24, 648, 512, 44},
        QStringLiteral(
            "首次配对使用网页管理密码，同时连接资源采集和远程任务。已配对时无需重复填写。"),
        13);
    password = textField(pane, "password", {24, 612, 512, 28},
                         QStringLiteral("网页管理密码（仅本次使用，不保存）"), true);
    QPushButton* pair =
        pushButton(pane, "pairButton", {24, 568, 200, 32}, QStringLiteral("配对并开始运行"));
    connect(pair, &QPushButton::clicked, this, &AppDelegate::pair);
    wrappingLabel(pane, "codexHint", {24, 526, 512, 44},
                  QStringLiteral("Codex 使用当前 Mac 用户已登录的账号。以下路径留空即可自动查找。"),
                  13);
    binaryField = textField(pane, "binaryField", {24, 492, 512, 28},
                            QStringLiteral("Codex 可执行文件路径（可选）"), false);
    binaryField->setText(stringValue(configuration, "codex_binary"));
    wrappingLabel(pane, "providerLabel", {24, 448, 512, 44},
                  QStringLiteral("语音服务商（录音只发送给你选择的服务商）"), 13);
    providerPopup = popUpButton(pane, "providerPopup", {24, 430, 512, 32},
                                {QStringLiteral("DeepSeek · 识别、聊天和朗读"),
                                 QStringLiteral("OpenAI · 保留已有聊天配置")});
    providerPopup->setCurrentIndex(initialProvider(configuration) == QLatin1String("deepseek") ? 0
                                                                                               : 1);
    // Every choice of an item, the same one included, as a pop-up button's action fires.
    connect(providerPopup, &QComboBox::activated, this, &AppDelegate::providerChanged);
    keyField = textField(pane, "keyField", {24, 392, 512, 28},
                         QStringLiteral("API Key（保存在 macOS 钥匙串，留空保留）"), true);
    modelField =
        textField(pane, "modelField", {24, 352, 512, 28}, QStringLiteral("聊天模型"), false);
    voicePopup = popUpButton(pane, "voicePopup", {24, 308, 512, 32},
                             {QStringLiteral("DeepSeek Stella · 女声"),
                              QStringLiteral("DeepSeek Tide · 男声"),
                              QStringLiteral("Mac 内置语音 · 无额外语音合成 API")});
    wrappingLabel(
        pane, "voiceHint", {24, 250, 512, 44},
        QStringLiteral("DeepSeek 使用同一密钥完成识别、聊天和朗读。连接验证只读取模型列表，"
                       "不播音；语音对话按服务商 API 计费。"),
        13);
    QPushButton* save =
        pushButton(pane, "saveButton", {24, 202, 190, 32}, QStringLiteral("保存并应用"));
    connect(save, &QPushButton::clicked, this, &AppDelegate::saveToolSettings);
    testButton =
        pushButton(pane, "testButton", {230, 202, 250, 32}, QStringLiteral("验证 DeepSeek 连接"));
    connect(testButton, &QPushButton::clicked, this, &AppDelegate::testProvider);
    note = wrappingLabel(
        pane, "note", {24, 50, 512, 130},
        QStringLiteral("新密钥仅保存到本机钥匙串，不上传管理后台。保存后等待当前任务结束再切换，"
                       "圆屏音量保持原设置。"));

    providerChanged();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame({}, settingsWindowSize);
        frame.moveCenter(screen->availableGeometry().center());
        pane->move(frame.topLeft());
    }
    pane->show();
    pane->raise();
    pane->activateWindow();
}

// Shows the stored values of the selected provider: its model, an empty key field with the
// provider's placeholder, and the voice; the voice and the connection test belong to
// DeepSeek alone. Whatever was typed into the model and key fields is discarded.
void AppDelegate::providerChanged() {
    const QJsonObject configuration = readJSON(config(Service::worker));
    const bool deepseek = providerPopup && providerPopup->currentIndex() == 0;
    if (modelField)
        modelField->setText(deepseek ? stringValue(configuration, "deepseek_model",
                                                   QStringLiteral("deepseek-flash"))
                                     : stringValue(configuration, "chat_model"));
    if (keyField) {
        keyField->setText(QString());
        keyField->setPlaceholderText(
            deepseek ? QStringLiteral("DeepSeek API Key（钥匙串保存；留空保留）")
                     : QStringLiteral("OpenAI API Key（钥匙串保存；留空保留）"));
    }
    if (voicePopup)
        voicePopup->setEnabled(deepseek);
    if (testButton)
        testButton->setEnabled(deepseek);
    if (voicePopup) {
        int voice = 0;
        if (stringValue(configuration, "tts_provider") == QLatin1String("local"))
            voice = 2;
        else if (stringValue(configuration, "deepseek_voice") == QLatin1String("tide"))
            voice = 1;
        voicePopup->setCurrentIndex(voice);
    }
}

} // namespace tallowbay
