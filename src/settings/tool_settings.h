#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tallowbay {

class SecretStore;

// What a save takes from the settings window's controls. The defaults are what counts when
// the window was never built.
struct ToolSettingsInput {
    QString codexPath;                           // trimmed; "" lets the worker find Codex itself
    QString provider = QStringLiteral("openai"); // "deepseek" or "openai"
    QString key;                                 // trimmed; "" keeps the stored key
    QString model;                               // trimmed
    int voiceIndex = 0;                          // the voice pop-up's selection, for DeepSeek
};

// The messages of a save, as the note line shows them.
// "请先配对。"
QString saveNotPairedText();
// "Codex 路径不可执行。"
QString saveBadCodexText();
// "请填写有效的聊天模型名称。"
QString saveBadModelText();
// "保存失败，请检查钥匙串授权和配置目录写入权限。"
QString saveFailedText();
// "请先填写 DeepSeek API Key。"
QString saveNoDeepSeekText();
// "已保存到本机，当前任务结束后应用。连接验证不播放声音。"
QString savedText();

// Whether path names a regular file (after following links) that this process may execute.
// The path is taken as it stands, relative to the working directory when it is relative.
bool isExecutableFile(const QString& path);

// Checks the input against the worker configuration as read and changes the configuration
// into what the save writes: the pairing check, the Codex path, the model name (1 to 128
// user-perceived characters), the move of a legacy plain-text OpenAI key into the key store,
// a new key into the key store, the DeepSeek key requirement, then the choices, with the other
// provider's keys kept. Returns the failure message of the first check that fails (the
// configuration is then only partly changed and must not be written); key-store changes made
// before a failure stay. No value: the configuration is ready to be written. Keys are stored
// under the bundle's keychainPrefix.
std::optional<QString> applyToolSettings(QJsonObject& configuration, const ToolSettingsInput& input,
                                         SecretStore& store, const QString& keychainPrefix);

} // namespace tallowbay
