// The rules of saving the voice and tool settings, apart from the window and the delegate.
#include "settings/tool_settings.h"

#include "core/diagnostics.h"
#include "core/key_store.h"
#include "shared/text_rules.h"

#include <QFile>

#include <exception>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr qsizetype modelNameLimit = 128; // user-perceived characters

bool isTrue(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

bool isNonEmptyString(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() && !value.toString().isEmpty();
}

// False when the key store refuses the key.
bool stored(SecretStore& store, const QString& keychainPrefix, const QString& provider,
            const QString& key) {
    try {
        storeProviderKey(store, keychainPrefix, provider, key);
        return true;
    } catch (const std::exception& error) {
        // The provider's name and the store's verdict; the key stays out of the log.
        qCWarning(settingsLog) << "the key store refused the" << provider << "key:" << error.what();
        return false;
    }
}

} // namespace

QString saveNotPairedText() {
    return QStringLiteral("请先配对。");
}
QString saveBadCodexText() {
    return QStringLiteral("Codex 路径不可执行。");
}
QString saveBadModelText() {
    return QStringLiteral("请填写有效的聊天模型名称。");
}
QString saveFailedText() {
    return QStringLiteral("保存失败，请检查钥匙串授权和配置目录写入权限。");
}
QString saveNoDeepSeekText() {
    return QStringLiteral("请先填写 DeepSeek API Key。");
}
QString savedText() {
    return QStringLiteral("已保存到本机，当前任务结束后应用。连接验证不播放声音。");
}

bool isExecutableFile(const QString& path) {
    // A name with a NUL in it would be cut short by the system and name another file.
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // A directory may carry execute permission too, but it is no program.
    return ::stat(name.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(name.constData(), X_OK) == 0;
}

std::optional<QString> applyToolSettings(QJsonObject& configuration, const ToolSettingsInput& input,
                                         SecretStore& store, const QString& keychainPrefix) {
    // Paired: the worker has its credential for the web console.
    if (configuration.isEmpty() || !configuration.contains(QLatin1String("worker_token")))
        return saveNotPairedText();
    if (!input.codexPath.isEmpty() && !isExecutableFile(input.codexPath))
        return saveBadCodexText();
    if (input.model.isEmpty() || userPerceivedLength(input.model) > modelNameLimit)
        return saveBadModelText();

    // A plain-text OpenAI key left by an older version moves into the key store, whichever
    // provider is chosen; it is stored exactly as found.
    const QString legacyKey = QStringLiteral("openai_api_key");
    const QString openaiInKeychain = QStringLiteral("openai_keychain");
    if (isNonEmptyString(configuration, legacyKey)) {
        if (!isTrue(configuration, openaiInKeychain)) {
            if (!stored(store, keychainPrefix, QStringLiteral("openai"),
                        configuration.value(legacyKey).toString()))
                return saveFailedText();
            configuration.insert(openaiInKeychain, true);
        }
        configuration.remove(legacyKey);
    }

    const QString& provider = input.provider;
    if (!input.key.isEmpty()) {
        if (!stored(store, keychainPrefix, provider, input.key))
            return saveFailedText();
        configuration.insert(provider + QStringLiteral("_keychain"), true);
        configuration.remove(provider + QStringLiteral("_api_key"));
        configuration.remove(provider + QStringLiteral("_key_file"));
    }

    const bool deepseek = provider == QLatin1String("deepseek");
    // The file's record of a DeepSeek key is what counts; the key store is not asked.
    if (deepseek && !isTrue(configuration, QStringLiteral("deepseek_keychain")) &&
        !isNonEmptyString(configuration, QStringLiteral("deepseek_api_key")) &&
        !configuration.contains(QLatin1String("deepseek_key_file")))
        return saveNoDeepSeekText();

    // The other provider's keys keep their stored values.
    configuration.insert(QStringLiteral("chat_provider"), provider);
    configuration.insert(QStringLiteral("codex_binary"), input.codexPath);
    if (deepseek) {
        configuration.insert(QStringLiteral("deepseek_model"), input.model);
        configuration.insert(QStringLiteral("deepseek_voice"), input.voiceIndex == 1
                                                                   ? QStringLiteral("tide")
                                                                   : QStringLiteral("stella"));
        configuration.insert(QStringLiteral("tts_provider"), input.voiceIndex == 2
                                                                 ? QStringLiteral("local")
                                                                 : QStringLiteral("deepseek"));
    } else {
        configuration.insert(QStringLiteral("chat_model"), input.model);
    }
    return std::nullopt;
}

} // namespace tallowbay
