// Saving the voice and tool settings: keys go to the key store, choices to voice-worker.json,
// and a drain lets the supervisor restart the worker with them.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/state_files.h"
#include "settings/tool_settings.h"
#include "shared/text_rules.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace tallowbay {
namespace {

ToolSettingsInput inputOf(const AppDelegate& agent) {
    ToolSettingsInput input;
    if (agent.binaryField)
        input.codexPath = trimmedText(agent.binaryField->text());
    if (agent.providerPopup)
        input.provider = agent.providerPopup->currentIndex() == 0 ? QStringLiteral("deepseek")
                                                                  : QStringLiteral("openai");
    if (agent.keyField)
        input.key = trimmedText(agent.keyField->text());
    if (agent.modelField)
        input.model = trimmedText(agent.modelField->text());
    if (agent.voicePopup)
        input.voiceIndex = agent.voicePopup->currentIndex();
    return input;
}

} // namespace

// Every outcome goes to the note line. After a failure nothing is written, no drain is
// requested and the key field keeps its text, so that the user can correct it and retry.
bool AppDelegate::saveTools() {
    const auto show = [this](const QString& message) {
        if (note)
            note->setText(message);
    };
    const QString file = config(Service::worker);
    QJsonObject configuration = readJSON(file);
    if (const auto failure = applyToolSettings(configuration, inputOf(*this), platform.secrets,
                                               constants.keychainPrefix())) {
        // One of the fixed refusal texts; never the key or the file's content.
        qCInfo(settingsLog) << "settings not saved:" << *failure;
        show(*failure);
        return false;
    }
    try {
        atomicJSON(configuration, file);
    } catch (...) {
        qCWarning(settingsLog) << "cannot save the settings:" << currentErrorText();
        show(saveFailedText());
        return false;
    }

    // The key is never kept in the window once it is saved.
    if (keyField)
        keyField->setText(QString());
    // The worker picks the new settings up when the supervisor restarts it after the drain.
    qCInfo(settingsLog) << "settings saved to" << file;
    settingsWhenDrained = true;
    drain();
    show(savedText());
    tick();
    return true;
}

void AppDelegate::saveToolSettings() {
    (void)saveTools();
}

} // namespace tallowbay
