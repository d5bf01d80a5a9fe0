// The agent's life from the end of launching to termination: the launch sequence, the
// termination decision, the drain request, the shared error alert and the small menu
// actions of the status menu.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/status_menu.h"
#include "core/status_text.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/process_control.h"
#include "platform/unique_fd.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr int tickIntervalMilliseconds = 2'000;
constexpr int firstUpdateCheckMilliseconds = 10'000;
constexpr int updateCheckIntervalMilliseconds = 1'800'000;

const QString directoryAlert = QStringLiteral("无法建立本机配置目录。请检查用户目录的写入权限。");
const QString loginAlert = QStringLiteral(
    "无法更改登录启动。请将 App 放到‘应用程序’，再到系统设置 → 通用 → 登录项检查授权。");

// A plain (not atomic) write of an empty file; false when it cannot be created.
bool writeEmptyFile(const QString& path) {
    // Non-blocking, so that a FIFO put in its place cannot hold the launch up.
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600));
    return fd && fd.close() == 0;
}

// Whether update-attempt.json names this build's version: the first launch of a newly
// installed version, which runs on probation until its services report.
bool isProbationLaunch(const QString& ownVersion) {
    const QJsonValue version = readJSON(handOverReceiptPath()).value(QLatin1String("version"));
    return version.isString() && version.toString() == ownVersion;
}

// Creates the session directory (0700), removes the stale drain and probation markers, writes
// the probation marker when this is the first launch of a newly installed version, and removes the
// services' stale status files. False when the directory or the probation marker cannot be
// written; the steps after the failed one are skipped then.
bool prepareSession(const QString& session, bool probation) {
    try {
        makeDirectories(session);
    } catch (const std::exception& error) {
        qCWarning(coreLog) << "cannot prepare the session directory:" << error.what();
        return false;
    }
    removeQuietly(drainFilePath(session));
    removeQuietly(probationFilePath(session));
    if (probation && !writeEmptyFile(probationFilePath(session))) {
        qCWarning(coreLog) << "cannot write the probation marker" << probationFilePath(session)
                           << "-" << std::strerror(errno);
        return false;
    }
    for (const Service service : allServices)
        removeQuietly(statusFilePath(session, service));
    return true;
}

// A timer that runs the operation on the main thread each time it fires, as long as the agent
// exists (the agent is the connection's context, so the connection goes with it). The firing
// calls the operation itself rather than deferring it to a later pass of the event loop: a
// deferral made every idle tick wake the loop for a second pass, a fifth of the idle agent's
// CPU time, and gave nothing in exchange, since the operation runs on the same thread and
// between the same events either way.
QTimer* scheduleOperation(AppDelegate& agent, const char* name, int milliseconds, bool repeats,
                          void (AppDelegate::*operation)()) {
    auto* timer = new QTimer(&agent);
    timer->setObjectName(QLatin1String(name));
    timer->setInterval(milliseconds);
    timer->setSingleShot(!repeats);

    QObject::connect(timer, &QTimer::timeout, &agent,
                     [&agent, operation] { (agent.*operation)(); });
    timer->start();
    return timer;
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    // Single instance: another running copy is brought forward and this one leaves before
    // touching any file or showing anything. The claim decides between copies started at the
    // same instant, which would otherwise each see the other in the list and both leave;
    // where it cannot be made, the list of running copies decides alone.
    const QString& identifier = constants.bundleIdentifier;
    const ProcessControl::InstanceClaim claim = platform.processes.claimInstance(identifier);
    if (claim != ProcessControl::InstanceClaim::claimed) {
        if (claim == ProcessControl::InstanceClaim::unavailable)
            qCWarning(coreLog) << "the single-instance lock cannot be taken here; the running "
                                  "copies in the process list decide";
        const qint64 own = platform.processes.ownPid();
        const QList<qint64> copies = platform.processes.runningCopies(identifier);
        const auto other =
            std::find_if(copies.begin(), copies.end(), [own](qint64 pid) { return pid != own; });
        if (other != copies.end() || claim == ProcessControl::InstanceClaim::heldElsewhere) {
            platform.desktop.activate(other != copies.end() ? *other : 0);
            platform.desktop.requestTerminate();
            return;
        }
    }

    // The hand-over receipt is read once, here: a run that is not the probation launch of a
    // new version never looks at it again. The session: a directory that cannot be prepared
    // is reported, and the agent runs on (a probation launch still confirms its start).
    probation = isProbationLaunch(constants.version);
    qCInfo(coreLog) << "Tallowbay" << constants.version
                    << (probation ? "starts on probation after an update" : "starts");
    launchedAt = platform.clock.now();
    handOverPending = true;
    if (!prepareSession(session, probation)) {
        showError(directoryAlert);
        // The alert's event loop runs signals and requests too: a termination granted while
        // it showed ends the launch here, before anything starts.
        if (terminating)
            return;
    }

    // The status menu; the login entry shows the login item's state now. The status item
    // that carries it is made once a tray host is there, at once when there is one; where
    // none comes within the wait, the status window carries the menu's entries instead.
    buildStatusMenu(*this, platform.desktop.loginItemStatus() == Desktop::LoginItemStatus::enabled);
    trayWaitStartedAt = platform.clock.now();
    watchTray();

    // Supervision every 2 seconds, and once now so that the services start at once.
    delete timer;
    timer =
        scheduleOperation(*this, "tickTimer", tickIntervalMilliseconds, true, &AppDelegate::tick);
    tick();

    // Not yet configured (before the first pairing): open the settings window.
    if (!std::all_of(allServices.begin(), allServices.end(),
                     [&](Service service) { return configurationExists(config(service)); }))
        settings();

    // Update checks: once after 10 seconds, then every 30 minutes.
    scheduleOperation(*this, "firstUpdateCheckTimer", firstUpdateCheckMilliseconds, false,
                      &AppDelegate::checkOnSchedule);
    scheduleOperation(*this, "updateCheckTimer", updateCheckIntervalMilliseconds, true,
                      &AppDelegate::checkOnSchedule);
}

bool AppDelegate::applicationShouldTerminate() {
    if (processes.empty()) {
        terminating = true;
        return true;
    }
    // Services are running: drain first; the supervisor asks again once they have exited.
    quit();
    return false;
}

void AppDelegate::drain() {
    draining = true;
    writeEmptyMarker(drainFilePath(session));
    statusLine->setText(drainingStatusText());
}

void AppDelegate::quit() {
    quitWhenDrained = true;
    drain();
    tick();
}

void AppDelegate::showError(const QString& message) {
    platform.desktop.showAlert(message);
}

void AppDelegate::openWebsite() {
    platform.desktop.openUrl(QUrl(constants.website));
}

void AppDelegate::openLogs() {
    platform.desktop.openUrl(QUrl::fromLocalFile(supportDirectory()));
}

void AppDelegate::toggleLogin(QAction* chosen) {
    // The status is read afresh on every choice; the check mark shows the outcome.
    const bool enabled = platform.desktop.loginItemStatus() == Desktop::LoginItemStatus::enabled;
    try {
        if (enabled)
            platform.desktop.unregisterLoginItem();
        else
            platform.desktop.registerLoginItem();
    } catch (const std::exception& error) {
        qCWarning(coreLog) << (enabled ? "cannot unregister" : "cannot register")
                           << "the login item:" << error.what();
        showError(loginAlert);
        return;
    }
    if (chosen)
        chosen->setChecked(!enabled);
}

} // namespace tallowbay
