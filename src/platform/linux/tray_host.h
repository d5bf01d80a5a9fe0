#pragma once

#include <QString>

namespace tallowbay {

// Looks for a tray host of the desktop session without touching Qt's own system tray: Qt
// decides once, when the first tray icon or availability question comes, whether it talks
// StatusNotifierItem over D-Bus, and never looks again. Asking through these instead keeps
// that decision until a host is really there.
class TrayHostProbe {
public:
    // Whether a StatusNotifierItem watcher on the session bus has a host registered, or an
    // XEmbed tray manager owns the tray selection of the X display's default screen.
    bool available();

    bool statusNotifierHostRegistered();
    static bool xembedTrayManagerPresent();

private:
    // Whether the session bus may be used: known from its address or from the user's runtime
    // folder, decided on the first look. Without either, connecting would make libdbus try to
    // start a bus of its own for the X display.
    bool busKnown();

    int busKnown_ = -1; // not looked at yet
};

} // namespace tallowbay
