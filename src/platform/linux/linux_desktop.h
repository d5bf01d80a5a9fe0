#pragma once

#include "platform/desktop.h"

#include <functional>

namespace tallowbay {

class LinuxDesktop final : public Desktop {
public:
    // terminate: what a termination request runs (the agent's should-terminate decision
    // followed by leaving the event loop).
    explicit LinuxDesktop(std::function<void()> terminate);

    void showAlert(const QString& informativeText) override;
    bool openUrl(const QUrl& url) override;
    void requestTerminate() override;
    void activate(qint64 pid) override;

    LoginItemStatus loginItemStatus() override;
    void registerLoginItem() override;
    void unregisterLoginItem() override;

    // The XDG autostart entry of the login item: ~/.config/autostart/<bundle id>.desktop.
    static QString autostartPath();

private:
    std::function<void()> terminate_;
};

} // namespace tallowbay
