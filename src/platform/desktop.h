#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tallowbay {

// What the agent asks of the desktop session: alerts, the open-file dialog, opening things,
// its own termination, the login item, bringing a running copy forward and whether a tray
// exists. The Linux
// implementation lives in platform/linux; tests use a fake.
class Desktop {
public:
    enum class LoginItemStatus {
        notRegistered = 0,
        enabled = 1,
        requiresApproval = 2,
        notFound = 3
    };

    virtual ~Desktop() = default;

    // A modal alert with the message text "Tallowbay" and informativeText; returns when closed.
    virtual void showAlert(const QString& informativeText) = 0;
    // A modal open-file dialog with this title that picks one existing file, never a folder
    // or several files; hidden files are listed when showHiddenFiles is set. The chosen
    // file's path, or nothing when the dialog was cancelled or returned no file.
    virtual std::optional<QString> chooseFile(const QString& title, bool showHiddenFiles) = 0;
    // Opens a URL or a folder in its default application; the result tells whether it started.
    virtual bool openUrl(const QUrl& url) = 0;
    // Asks the application to terminate; the agent's should-terminate decision still applies.
    virtual void requestTerminate() = 0;
    // Brings the running copy with this process id to the front.
    virtual void activate(qint64 pid) = 0;
    // Brings every open (shown) window of this application to the front.
    virtual void raiseOpenWindows() = 0;
    // Whether the session has a host for the status item: a StatusNotifierItem watcher with a
    // registered host on the session bus, or an XEmbed tray manager on the X display. Asked
    // before the status item exists, so that it is made only where it can be seen.
    virtual bool trayHostAvailable() = 0;

    virtual LoginItemStatus loginItemStatus() = 0;
    virtual void registerLoginItem() = 0;   // throws PlatformError
    virtual void unregisterLoginItem() = 0; // throws PlatformError
};

} // namespace tallowbay
