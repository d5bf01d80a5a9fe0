#include "settings/settings_window.h"

#include "core/app_delegate.h"
#include "core/widget_keeper.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tallowbay {

QString settingsWindowTitle() {
    return QStringLiteral("Tallowbay · 语音与工具设置");
}

QWidget* createSettingsWindow() {
    auto* window =
        new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                 Qt::WindowMinimizeButtonHint);
    window->setObjectName(QStringLiteral("settingsWindow"));
    window->setWindowTitle(settingsWindowTitle());
    window->setFixedSize(settingsWindowSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame({}, settingsWindowSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

// Built on first use and kept for the life of the agent; every later call brings it forward.
void AppDelegate::settings() {
    if (!window)
        window = keepWith(createSettingsWindow(), this);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace tallowbay
