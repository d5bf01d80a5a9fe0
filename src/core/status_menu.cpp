#include "core/status_menu.h"

#include "core/app_delegate.h"
#include "core/widget_keeper.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <map>
#include <vector>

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

namespace {

// The status item's PNGs, rendered from the SVG artwork at build time, each size with its @2x
// twin, so that no SVG icon engine is loaded to draw it. An image is decoded only when a size
// is asked for, and kept once it is: a tray that draws the icon at one size holds that one
// image rather than all twelve. Each is read as PNG by name: a reader left to guess the
// format (QIcon::addFile) loads every image-format plugin of the system, and their libraries
// stay mapped for the life of the agent.
class StatusIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int wanted = std::max(size.width(), size.height());
        // The smallest image at least as large as asked, else the largest.
        const Image* chosen = &images().back();
        for (const Image& image : images())
            if (image.pixels >= wanted) {
                chosen = &image;
                break;
            }
        QPixmap& decoded = decoded_[chosen->pixels];
        if (decoded.isNull()) {
            QImageReader reader(chosen->name, "png");
            reader.setAutoDetectImageFormat(false);
            decoded = QPixmap::fromImage(reader.read());
        }
        // As QIcon promises: never larger than asked, smaller only when no image is as large.
        if (decoded.isNull() || decoded.width() <= wanted)
            return decoded;
        return decoded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const Image& image : images())
            sizes.append(QSize(image.pixels, image.pixels));
        return sizes;
    }

    QIconEngine* clone() const override { return new StatusIconEngine(*this); }
    QString key() const override { return QStringLiteral("tallowbay-status"); }

private:
    struct Image {
        int pixels;
        QString name;
    };
    // Every image by its size in pixels, smallest first; of two of one size, the @1x.
    static const std::vector<Image>& images() {
        static const std::vector<Image> list = [] {
            std::vector<Image> found;
            for (int size : {16, 22, 24, 32, 48, 64})
                for (int scale : {1, 2}) {
                    const QString name =
                        scale == 1 ? QStringLiteral(":/icons/tallowbay-status-%1.png").arg(size)
                                   : QStringLiteral(":/icons/tallowbay-status-%1@2x.png").arg(size);
                    found.push_back({size * scale, name});
                }
            std::stable_sort(found.begin(), found.end(),
                             [](const Image& a, const Image& b) { return a.pixels < b.pixels; });
            found.erase(
                std::unique(found.begin(), found.end(),
                            [](const Image& a, const Image& b) { return a.pixels == b.pixels; }),
                found.end());
            return found;
        }();
        return list;
    }

    std::map<int, QPixmap> decoded_;
};

} // namespace

QIcon statusItemIcon() {
    return QIcon(new StatusIconEngine);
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
