/*
 * Builds the variable sets that interpreter and worker processes are started with. pythonEnv
 * copies an inherited environment without the variables it refuses, then writes its own settings
 * over what remains. workerEnvironment starts from that and may add one key read from the secret
 * store, chosen by the configuration. The shorter overloads supply the current environment and
 * home directory and leave the work to the longer ones, which take both as arguments.
 */
#include "core/launch_environment.h"

#include "core/key_store.h"
#include "core/paths.h"
#include "platform/loader_variables.h"

#include <QFileInfo>
#include <QProcessEnvironment>

namespace tallowbay {

// Entries come out sorted by name, since QMap iterates in key order.
QStringList environmentEntries(const Environment& environment) {
    QStringList entries;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        entries.append(it.key() + QLatin1Char('=') + it.value());
    return entries;
}

Environment currentEnvironment() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    Environment env;
    for (const QString& name : system.keys())
        env.insert(name, system.value(name));
    return env;
}

// The filter runs before the inserts, so the PYTHON variables in the result are only those set
// here. An inherited PATH passes the filter but is replaced by the insert below.
Environment pythonEnv(const QString& resources, const Environment& inherited, const QString& home) {
    Environment env;
    for (auto it = inherited.cbegin(); it != inherited.cend(); ++it) {
        const QString& name = it.key();
        // "DYLD_" is dropped on every platform; isDynamicLoaderVariable adds the variables of
        // the loader this program actually runs under.
        if (name.startsWith(QLatin1String("PYTHON")) || name.startsWith(QLatin1String("DYLD_")) ||
            isDynamicLoaderVariable(name) || name.startsWith(QLatin1String("TALLOWBAY_")) ||
            name == QLatin1String("OPENAI_API_KEY") || name == QLatin1String("DEEPSEEK_API_KEY"))
            continue;
        env.insert(name, it.value());
    }
    // PYTHONHOME is the interpreter's path without "bin/python3.12".
    const QString interpreter = pythonURL(resources);
    // Each path() call drops one component: "/r/py/bin/python3.12" becomes "/r/py/bin" and then
    // "/r/py".
    env.insert(QStringLiteral("PYTHONHOME"), QFileInfo(QFileInfo(interpreter).path()).path());
    env.insert(QStringLiteral("PYTHONNOUSERSITE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // The two folders under home come first, so a program installed there is found ahead of a
    // system one of the same name.
    env.insert(QStringLiteral("PATH"),
               home + QStringLiteral("/.local/bin:") + home +
                   QStringLiteral("/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:"
                                  "/bin:/usr/sbin:/sbin"));
    return env;
}

Environment pythonEnv(const QString& resources) {
    return pythonEnv(resources, currentEnvironment(), homeDirectory());
}

QString chatProvider(const QJsonObject& configuration) {
    const QJsonValue value = configuration.value(QLatin1String("chat_provider"));
    return value.isString() ? value.toString() : QStringLiteral("openai");
}

Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store, const QString& keychainPrefix,
                              const Environment& inherited, const QString& home) {
    Environment env = pythonEnv(resources, inherited, home);
    const QString provider = chatProvider(configuration);
    // Only a JSON true counts; a missing key, the number 1 or the string "true" reads as false.
    auto flag = [&](const char* key) {
        const QJsonValue value = configuration.value(QLatin1String(key));
        return value.isBool() && value.toBool();
    };
    // The store is read only when the chosen provider's own flag is set; another provider name
    // adds no key. When the lookup gives no value the variable is still set, but empty, so a
    // missing key does not stop the worker's environment from being built.
    if (provider == QLatin1String("deepseek") && flag("deepseek_keychain"))
        env.insert(QStringLiteral("TALLOWBAY_DEEPSEEK_KEY"),
                   providerKey(store, keychainPrefix, provider).value_or(QString()));
    else if (provider == QLatin1String("openai") && flag("openai_keychain"))
        env.insert(QStringLiteral("TALLOWBAY_OPENAI_KEY"),
                   providerKey(store, keychainPrefix, provider).value_or(QString()));
    return env;
}

// Reads the agent's environment afresh on each call, so later changes to it reach the next worker.
Environment workerEnvironment(const QString& resources, const QJsonObject& configuration,
                              SecretStore& store, const QString& keychainPrefix) {
    return workerEnvironment(resources, configuration, store, keychainPrefix, currentEnvironment(),
                             homeDirectory());
}

} // namespace tallowbay
