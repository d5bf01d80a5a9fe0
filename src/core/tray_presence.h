#pragma once

namespace tallowbay {

// How the agent shows itself on the desktop: its status item in the tray, or, where the
// desktop has no tray, its status window.
enum class TrayPresence {
    waiting,      // no tray host seen yet, within the wait after launch
    statusWindow, // no tray host came: the status window stands in for the status item
    statusItem,   // a tray host is there: the status item shows, and stays
};

// How long the agent waits at launch for a tray host before it shows the status window:
// autostart at login often runs before the panel that hosts the tray.
constexpr double trayWaitSeconds = 30;
// How often it looks for a tray host while it waits, and afterwards while none has come.
constexpr int trayLookWhileWaitingMilliseconds = 1'000;
constexpr int trayLookAfterWaitMilliseconds = 5'000;

// The presence after one look at the desktop: trayHost tells whether a tray host exists now,
// waited how many seconds have passed since the wait began. A tray host turns any presence
// into the status item; the wait turns into the status window once it is over; the status
// item is never taken back (the tray keeps it when its host restarts).
TrayPresence nextTrayPresence(TrayPresence now, bool trayHost, double waited);

// When to look again, in milliseconds; 0 for never.
int nextTrayLookMilliseconds(TrayPresence now);

} // namespace tallowbay
