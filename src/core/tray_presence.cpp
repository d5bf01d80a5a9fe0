// How the agent shows itself on the desktop: the wait for a tray host after launch, the status
// item once one is there, the status window where none came, and what an activation by a later
// copy brings forward.
#include "core/tray_presence.h"

#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/status_menu.h"
#include "core/status_window.h"
#include "core/widget_keeper.h"
#include "platform/clock.h"
#include "platform/desktop.h"

#include <QMenu>
#include <QTimer>

namespace tallowbay {

TrayPresence nextTrayPresence(TrayPresence now, bool trayHost, double waited) {
    if (now == TrayPresence::statusItem || trayHost)
        return TrayPresence::statusItem;
    if (now == TrayPresence::waiting && waited < trayWaitSeconds)
        return TrayPresence::waiting;
    return TrayPresence::statusWindow;
}

int nextTrayLookMilliseconds(TrayPresence now) {
    switch (now) {
    case TrayPresence::waiting:
        return trayLookWhileWaitingMilliseconds;
    case TrayPresence::statusWindow:
        return trayLookAfterWaitMilliseconds;
    case TrayPresence::statusItem:
        break;
    }
    return 0;
}

void AppDelegate::watchTray() {
    const TrayPresence before = trayPresence;
    trayPresence = nextTrayPresence(before, platform.desktop.trayHostAvailable(),
                                    platform.clock.now() - trayWaitStartedAt);
    if (trayPresence == TrayPresence::statusItem && before != TrayPresence::statusItem) {
        qCInfo(coreLog) << "a tray host is there: the status item shows";
        showStatusItem(*this);
    } else if (trayPresence == TrayPresence::statusWindow && before == TrayPresence::waiting) {
        qCInfo(coreLog) << "no tray host came: the status window shows";
        // Unless an activation has shown it already (the user may have closed it since).
        if (!statusWindow)
            showStatusWindow();
    }

    const int next = nextTrayLookMilliseconds(trayPresence);
    if (next == 0) {
        if (trayTimer)
            trayTimer->stop();
        return;
    }
    if (!trayTimer) {
        trayTimer = new QTimer(this);
        trayTimer->setObjectName(QStringLiteral("trayTimer"));
        trayTimer->setSingleShot(true);
        connect(trayTimer, &QTimer::timeout, this, &AppDelegate::watchTray);
    }
    trayTimer->start(next);
}

void AppDelegate::showStatusWindow() {
    if (!statusMenu)
        return;
    if (!statusWindow)
        statusWindow = keepWith(new StatusWindow(statusMenu->actions()), this);
    statusWindow->present();
}

void AppDelegate::applicationActivated() {
    platform.desktop.raiseOpenWindows();
    // Without a tray the status window is the agent's only way in: a later launch of the
    // application shows it, even while the wait for a tray host still runs.
    if (trayPresence == TrayPresence::statusItem) {
        qCInfo(coreLog) << "a later launch brings the open windows forward";
        return;
    }
    qCInfo(coreLog) << "a later launch brings the status window forward";
    showStatusWindow();
}

} // namespace tallowbay
