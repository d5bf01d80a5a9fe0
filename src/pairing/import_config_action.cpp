// Import of a legacy collector configuration as the metrics service's configuration: the
// status menu's "导入旧采集配置…". voice-worker.json is neither read nor written here.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/state_files.h"
#include "pairing/configuration_files.h"
#include "pairing/pairing_rules.h"
#include "platform/desktop.h"

namespace tallowbay {
namespace {

const QString dialogTitle = QStringLiteral("选择旧采集程序的 .private/config.json");
const QString formatText =
    QStringLiteral("配置格式不正确，需包含本站的 HTTPS 上报地址和 write_token。");
const QString cannotImportText = QStringLiteral("无法导入配置。");

} // namespace

void AppDelegate::importConfig() {
    // The legacy file lies in a hidden folder, so hidden files are listed.
    const std::optional<QString> chosen = platform.desktop.chooseFile(dialogTitle, true);
    // The dialog's event loop runs requests too: a termination granted meanwhile ends it here.
    if (!chosen || chosen->isEmpty() || terminating)
        return;
    // A missing, unreadable, non-JSON or non-object file reads as {} and fails the check.
    const QJsonObject legacy = readJSON(*chosen);
    if (!isImportableLegacyConfiguration(legacy, constants.website)) {
        // Only the path: the file's content may hold a token.
        qCInfo(pairingLog) << "not an importable legacy configuration:" << *chosen;
        showError(formatText);
        return;
    }
    try {
        // Every member is taken over as it is, checked or not.
        replaceConfiguration(legacy, config(Service::metrics));
    } catch (...) {
        // The error names the file and the system's reason, never its content.
        qCWarning(pairingLog) << "cannot import the legacy configuration:" << currentErrorText();
        showError(cannotImportText);
        return;
    }
    // Both services drain (one flag, one marker); the supervisor restarts them once idle, the
    // collector then with the imported file, and reports the reconnection in the note line.
    qCInfo(pairingLog) << "legacy configuration imported from" << *chosen;
    settingsWhenDrained = true;
    drain();
    tick();
}

} // namespace tallowbay
