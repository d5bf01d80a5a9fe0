#pragma once

#include "platform/desktop.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace tallowbay::test {

// Records what the agent asks of the desktop instead of touching it.
class FakeDesktop final : public Desktop {
public:
    void showAlert(const QString& informativeText) override;
    std::optional<QString> chooseFile(const QString& title, bool showHiddenFiles) override;
    bool openUrl(const QUrl& url) override;
    void requestTerminate() override;
    void activate(qint64 pid) override;
    void raiseOpenWindows() override;
    bool trayHostAvailable() override;
    LoginItemStatus loginItemStatus() override;
    void registerLoginItem() override;
    void unregisterLoginItem() override;

    QStringList alerts;
    std::function<void()> onAlert; // optional: what happens while an alert shows
    // Each open-file dialog: its title and whether it listed hidden files; it answers with
    // chosenFile (nothing: cancelled).
    struct FileDialog {
        QString title;
        bool showHiddenFiles = false;
    };
    QList<FileDialog> fileDialogs;
    std::optional<QString> chosenFile;
    QList<QUrl> openedUrls;
    int terminateRequests = 0;
    std::function<void()> onTerminate; // optional: what a terminate request runs
    QList<qint64> activated;
    int raiseRequests = 0;
    bool trayHost = true; // whether the session has a tray host
    LoginItemStatus loginStatus = LoginItemStatus::notRegistered;
    bool loginCallsFail = false;
    int registerCalls = 0;
    int unregisterCalls = 0;
};

} // namespace tallowbay::test
