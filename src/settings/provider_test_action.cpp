// The provider connection test: the worker script runs once in its test mode with the saved
// configuration and the worker's environment, and its one-line JSON answer becomes the note.
#include "core/app_delegate.h"
#include "core/background_work.h"
#include "core/diagnostics.h"
#include "core/state_files.h"
#include "settings/provider_probe.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace tallowbay {
namespace {

QCoro::Task<> awaitProviderTest(QPointer<AppDelegate> agent, ProviderTestCommand command,
                                std::chrono::milliseconds bound) {
    // Nothing of the agent is touched off the main thread: the task gets copies only.
    QString message = providerTestGeneralFailureText();
    try {
        QFuture<QString> testing = runInBackground([command = std::move(command), bound] {
            try {
                return providerTestMessage(runProviderTestProcess(command, bound));
            } catch (...) {
                // The worker's output is not logged: it is the provider's answer, not ours.
                qCWarning(settingsLog) << "the provider test could not run:" << currentErrorText();
                return providerTestGeneralFailureText();
            }
        });
        // Awaited through a named future: no temporary of the awaited expression outlives the
        // suspension (GCC 12 mishandles those).
        message = co_await testing;
    } catch (...) {
        // No thread for the test: the general failure, and the button back.
        qCWarning(settingsLog) << "cannot start the provider test:" << currentErrorText();
    }
    // The agent may be gone by now, or leaving (then the result never arrives at all).
    if (!agent || agent->terminating)
        co_return;
    if (agent->note)
        agent->note->setText(message);
    // The button belongs to DeepSeek: should the provider have been switched while the test
    // ran, it stays disabled, as the switch left it.
    if (agent->testButton)
        agent->testButton->setEnabled(!agent->providerPopup ||
                                      agent->providerPopup->currentIndex() == 0);
}

} // namespace

void startProviderTest(AppDelegate& agent, std::chrono::milliseconds bound) {
    // A refused save has already put its reason in the note line.
    if (!agent.saveTools())
        return;
    // The environment, with its key-store lookups, is built here on the main thread. The test
    // process gets no session directory and keeps the agent's working directory.
    const QString configurationFile = agent.config(Service::worker);
    ProviderTestCommand command = providerTestCommand(
        agent.resources, configurationFile,
        workerEnvironment(agent.resources, readJSON(configurationFile), agent.platform.secrets,
                          agent.constants.keychainPrefix()));
    if (agent.testButton)
        agent.testButton->setEnabled(false);
    if (agent.note)
        agent.note->setText(providerTestProgressText());
    // Runs until its wait and returns here; the rest resumes on this thread.
    awaitProviderTest(QPointer<AppDelegate>(&agent), std::move(command), bound);
}

void AppDelegate::testProvider() {
    startProviderTest(*this, providerTestBound);
}

} // namespace tallowbay
