#pragma once

#include "platform/desktop.h"
#include "platform/linux/tray_host.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallowbay {

class ActivationListener;

class LinuxDesktop final : public Desktop {
public:
    // bundleIdentifier: the running bundle's, which names its login item and activation
    // socket. terminate: what a termination request runs (the agent's should-terminate
    // decision followed by leaving the event loop). activationName: the local socket through
    // which a later copy asks the running agent to come forward; empty for the bundle's own,
    // found when it is first needed.
    LinuxDesktop(QString identifier, std::function<void()> terminate, QString activationName = {});
    ~LinuxDesktop() override;
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    void showAlert(const QString& informativeText) override;
    // Qt's own file dialog rather than the desktop's: only it is sure to list hidden files
    // when asked (the legacy configuration lies in a hidden folder).
    std::optional<QString> chooseFile(const QString& title, bool showHiddenFiles) override;
    bool openUrl(const QUrl& url) override;
    void requestTerminate() override;
    // Sends an activation request to the copy listening on the activation socket. Linux has
    // one such listener per user and bundle identifier, so pid is not needed to find it.
    // Never fails: a copy that cannot be reached within a second is left alone. Within that
    // second a missing or refusing socket is tried again, for a copy that is about to listen.
    // Without a private runtime folder nothing is sent: a socket elsewhere may be anybody's.
    void activate(qint64 pid) override;
    void raiseOpenWindows() override { raiseVisibleWindows(); }
    bool trayHostAvailable() override { return trayHost_.available(); }

    LoginItemStatus loginItemStatus() override;
    void registerLoginItem() override;
    void unregisterLoginItem() override;

    // Starts answering the activation requests of later copies; each one runs onActivate on
    // the main thread. Call it only in the copy that stays (after the single-instance check).
    // False when the socket cannot be set up (also without a private runtime folder); the
    // agent then runs without it. Once set up, it stays for the lifetime of this object (see
    // ActivationListener).
    bool listenForActivation(std::function<void()> onActivate = raiseVisibleWindows);

    // Brings every visible top-level window of this application to the front.
    static void raiseVisibleWindows();

    // The XDG autostart entry of the login item: ~/.config/autostart/<bundle id>.desktop.
    QString autostartPath() const;

    // The activation socket of this user and bundle identifier, in the user's private runtime
    // folder (see userRuntimeFolder); the name holds the bundle identifier and the user id.
    // None when this user has no usable runtime folder.
    static std::optional<QString> activationNameFor(const QString& identifier);

private:
    std::optional<QString> activationName() const;

    QString bundleIdentifier_;
    std::function<void()> terminate_;
    QString activationName_;
    std::unique_ptr<ActivationListener> listener_;
    TrayHostProbe trayHost_;
};

} // namespace tallowbay
