#pragma once

#include <QIcon>
#include <QString>

class QMenu;

namespace tallowbay {

class AppDelegate;

// The first, display-only line of the status menu: "Tallowbay · " followed by version.
QString versionLineTitle(const QString& version);

// The status item's image: a filled disc with a grid of hexagonal cells (our own artwork).
QIcon statusItemIcon();

// Creates the status item (a tray icon without title text, tooltip "Tallowbay") and stores
// it in agent.item.
void createStatusItem(AppDelegate& agent);

// Builds the status menu in its fixed order, stores it in agent.statusMenu, attaches it to
// agent.item when there is one, and returns it:
//   "Tallowbay · <version>", statusLine, updateLine, separator, "打开网页后台", "设置…" (Ctrl+,),
//   "立即检查更新", "导入旧采集配置…", "打开日志文件夹", "登录 Mac 时启动" (checked when
//   loginEnabled), separator, "退出（等待当前任务结束）" (Ctrl+Q).
// Every action has an objectName and is a child of the agent. The menu lives as long as
// the agent.
QMenu* buildStatusMenu(AppDelegate& agent, bool loginEnabled);

// Creates the status item, gives it agent.statusMenu and shows it; nothing when the item
// exists already.
void showStatusItem(AppDelegate& agent);

} // namespace tallowbay
