// The agent's side of the hand-over: it starts a copy of its own executable in updater mode
// and quits, so the updater can swap the bundle that this process runs from.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/desktop.h"
#include "platform/file_system.h"
#include "platform/process_control.h"
#include "update/disk_room.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace tallowbay {

void AppDelegate::installStaged() {
    if (installing || !staged)
        return;
    const QString stagedPath = *staged;
    installing = true;

    // The update stays out of this drain, which then ends as it would have without it.
    auto abandon = [this] {
        staged.reset();
        installing = false;
        endDrain(drainOutcome(drainRecord()));
    };

    // The swap renames the bundle inside its directory; without write access there it would
    // fail halfway, so the user is asked to move the App first.
    if (!isWritableDirectory(QFileInfo(bundle).path())) {
        qCInfo(updateLog) << "update not installed: the folder of" << bundle << "is not writable";
        updateLine->setText(QStringLiteral("请先将 App 移至 ~/Applications 再更新"));
        abandon();
        return;
    }

    // The updater copies a staged bundle from another file system beside the installed one;
    // should that one be too full, the hand-over stops here, where nothing has been swapped
    // and nothing is quit: the update fails like a staging failure, and its staging folder
    // goes, so a later check starts afresh. A room that cannot be read stops nothing: the
    // copy itself then decides.
    bool fits = true;
    try {
        requireRoomForIncomingCopy(stagedPath, bundle);
    } catch (const UpdateError&) {
        fits = false;
    } catch (...) {
        qCInfo(updateLog) << "the room for the new bundle is unknown:" << currentErrorText();
    }
    if (!fits) {
        updateLine->setText(QStringLiteral("更新检查暂不可用，将自动重试"));
        const QString folder = QFileInfo(stagedPath).path();
        if (QFileInfo(folder).path() == QDir::cleanPath(stagingArea()))
            removeQuietly(folder);
        abandon();
        return;
    }

    // The updater must not run from inside the bundle it replaces.
    const QString updater = updaterCopyPath();
    removeQuietly(updater); // usually there is none yet
    try {
        copyFile(joinPath(bundle, QStringLiteral("Contents/MacOS/Tallowbay")), updater);
        platform.processes.launchDetached(
            updater, {QStringLiteral("--apply-update"), stagedPath, bundle,
                      QString::number(platform.processes.ownPid()),
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()});
    } catch (...) {
        qCWarning(updateLog) << "cannot start the updater:" << currentErrorText();
        platform.desktop.showAlert(QStringLiteral("无法启动更新程序。当前 App 已保留。"));
        abandon();
        return;
    }
    qCInfo(updateLog) << "the updater installs" << stagedPath << "- the agent quits";
    platform.desktop.requestTerminate();
}

} // namespace tallowbay
