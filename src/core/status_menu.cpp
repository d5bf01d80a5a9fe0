#include "core/status_menu.h"

#include "core/app_delegate.h"
#include "core/widget_keeper.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImageReader>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tallowbay {
namespace {

QAction* addAction(AppDelegate& agent, QMenu* menu, const QString& title, const char* name) {
    auto* action = new QAction(title, &agent);
    action->setObjectName(QLatin1String(name));
    menu->addAction(action);
    return action;
}

// A tray menu's key equivalents never fire on Linux: Qt matches a shortcut only through a
// visible widget that carries the action, and a context menu is not one until it pops up.
// So the actions with key equivalents also go to this widget, which counts as visible for
// Qt but is never put on screen. With the application-wide context the keys then work
// whenever a window of the agent (the open menu, the settings window, an alert) has focus.
QWidget* shortcutHost(AppDelegate& agent, const QList<QAction*>& actions) {
    // Shown off screen, it still gets a backing store of its own size: 1x1 keeps that to a
    // few bytes instead of the 640x480 image of a widget that was never sized.
    auto* host = keepWith(new QWidget, &agent);
    host->setObjectName(QStringLiteral("shortcutHost"));
    host->setAttribute(Qt::WA_DontShowOnScreen);
    host->resize(1, 1);
    for (QAction* action : actions) {
        action->setShortcutContext(Qt::ApplicationShortcut);
        host->addAction(action);
    }
    host->show();
    return host;
}

void attachMenu(AppDelegate& agent) {
    QMenu* menu = agent.statusMenu;
    agent.item->setContextMenu(menu);
    // On desktops that send a plain click instead of a context-menu request, a click
    // opens the menu as well.
    QObject::connect(agent.item, &QSystemTrayIcon::activated, menu,
                     [menu](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && !menu->isVisible())
                             menu->popup(QCursor::pos());
                     });
    agent.item->show();
}

} // namespace

QString versionLineTitle(const QString& version) {
    return QStringLiteral("Tallowbay · ") + version;
}

QIcon statusItemIcon() {
    // PNGs rendered from the SVG artwork at build time, each size with its @2x twin, so that
    // no SVG icon engine is loaded to draw it. Each is read as PNG by name: a reader left to
    // guess the format (QIcon::addFile) loads every image-format plugin of the system, and
    // their libraries stay mapped for the life of the agent.
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        for (int scale : {1, 2}) {
            const QString name =
                scale == 1 ? QStringLiteral(":/icons/tallowbay-status-%1.png").arg(size)
                           : QStringLiteral(":/icons/tallowbay-status-%1@2x.png").arg(size);
            QImageReader reader(name, "png");
            reader.setAutoDetectImageFormat(false);
            QPixmap pixmap = QPixmap::fromImage(reader.read());
            if (pixmap.isNull())
                continue;
            pixmap.setDevicePixelRatio(scale);
            icon.addPixmap(pixmap);
        }
    return icon;
}

void createStatusItem(AppDelegate& agent) {
    auto* item = new QSystemTrayIcon(&agent);
    item->setObjectName(QStringLiteral("statusItem"));
    item->setIcon(statusItemIcon());
    item->setToolTip(QStringLiteral("Tallowbay"));
    agent.item = item;
}

QMenu* buildStatusMenu(AppDelegate& agent, bool loginEnabled) {
    auto* menu = keepWith(new QMenu, &agent);
    menu->setObjectName(QStringLiteral("statusMenu"));

    QAction* version =
        addAction(agent, menu, versionLineTitle(agent.constants.version), "versionLine");
    version->setEnabled(false);
    agent.statusLine->setObjectName(QStringLiteral("statusLine"));
    agent.statusLine->setEnabled(false);
    menu->addAction(agent.statusLine);
    agent.updateLine->setObjectName(QStringLiteral("updateLine"));
    agent.updateLine->setEnabled(false);
    menu->addAction(agent.updateLine);
    menu->addSeparator();

    QAction* console = addAction(agent, menu, QStringLiteral("打开网页后台"), "openWebsiteAction");
    QObject::connect(console, &QAction::triggered, &agent, &AppDelegate::openWebsite);

    QAction* settings = addAction(agent, menu, QStringLiteral("设置…"), "settingsAction");
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(settings, &QAction::triggered, &agent, &AppDelegate::settings);

    QAction* check = addAction(agent, menu, QStringLiteral("立即检查更新"), "checkNowAction");
    QObject::connect(check, &QAction::triggered, &agent, &AppDelegate::checkNow);

    QAction* import =
        addAction(agent, menu, QStringLiteral("导入旧采集配置…"), "importConfigAction");
    QObject::connect(import, &QAction::triggered, &agent, &AppDelegate::importConfig);

    QAction* logs = addAction(agent, menu, QStringLiteral("打开日志文件夹"), "openLogsAction");
    QObject::connect(logs, &QAction::triggered, &agent, &AppDelegate::openLogs);

    QAction* login = addAction(agent, menu, QStringLiteral("登录 Mac 时启动"), "toggleLoginAction");
    login->setCheckable(true);
    login->setChecked(loginEnabled);
    QObject::connect(login, &QAction::triggered, &agent, [&agent, login](bool checked) {
        // Qt has already flipped the check mark; toggleLogin sets it from the outcome alone.
        login->setChecked(!checked);
        agent.toggleLogin(login);
    });

    menu->addSeparator();
    QAction* quit =
        addAction(agent, menu, QStringLiteral("退出（等待当前任务结束）"), "quitAction");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, &agent, &AppDelegate::quit);

    shortcutHost(agent, {settings, quit});
    agent.statusMenu = menu;
    if (agent.item)
        attachMenu(agent);
    return menu;
}

void showStatusItem(AppDelegate& agent) {
    // An item that exists has its menu already: buildStatusMenu attaches it.
    if (agent.item)
        return;
    createStatusItem(agent);
    if (agent.statusMenu)
        attachMenu(agent);
}

} // namespace tallowbay
