// The update check: asks the web console for its release, stages a newer one that is not
// blocked (and, on a timed check, whose phase has reached this machine), then drains so that
// the supervision step hands over to the updater.
#include "core/app_delegate.h"
#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "update/downloads.h"
#include "update/kept_download.h"
#include "update/phased_rollout.h"
#include "update/running_archive.h"

#include <QAction>
#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimeZone>
#include <qcoro/qcorotask.h>

namespace tallowbay {
namespace {

const QString checkingText = QStringLiteral("正在检查更新…");
const QString unavailableText = QStringLiteral("更新检查暂不可用，将自动重试");
const QString latestText = QStringLiteral("自动更新已开启 · 当前为最新版");
const QString blockedText = QStringLiteral("新版启动失败，已保留当前版本");
const QString moveAppText = QStringLiteral("请先将 App 移至 ~/Applications 再更新");

QString downloadingText(const QString& version) {
    return QStringLiteral("正在下载 ") + version + QStringLiteral("…");
}

QString stagedText(const QString& version) {
    return version + QStringLiteral(" 已就绪，等待空闲更新");
}

// The status item's tooltip follows the download in percent; the update line keeps its text.
// At 100 % every byte of the archive is in: the checks, the unpacking and the self-test that
// follow show the plain tooltip again, not a download that seems to hang at its end.
class DownloadProgress {
public:
    DownloadProgress(AppDelegate& agent, const QString& version) : agent_(&agent) {
        connection_ = QObject::connect(
            &agent.downloads(), &Downloads::progress, &agent, [this, version](int percent) {
                if (!agent_ || !agent_->item)
                    return;
                agent_->item->setToolTip(percent >= 100
                                             ? QStringLiteral("Tallowbay")
                                             : QStringLiteral("Tallowbay · ") +
                                                   downloadingText(version) + QStringLiteral(" ") +
                                                   QString::number(percent) + QStringLiteral("%"));
            });
    }
    ~DownloadProgress() {
        QObject::disconnect(connection_);
        if (agent_ && agent_->item)
            agent_->item->setToolTip(QStringLiteral("Tallowbay"));
    }
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

private:
    QPointer<AppDelegate> agent_;
    QMetaObject::Connection connection_;
};

// Releases the update channel's client when the check ends, however it ends: a check every
// 30 minutes does not justify keeping TLS state and the certificate list in between.
class ClientRelease {
public:
    explicit ClientRelease(AppDelegate& agent) : agent_(&agent) {}
    ~ClientRelease() {
        if (agent_)
            agent_->downloads().releaseClient();
    }
    ClientRelease(const ClientRelease&) = delete;
    ClientRelease& operator=(const ClientRelease&) = delete;

private:
    QPointer<AppDelegate> agent_;
};

// Whether the check the user asked for, or a timed one, which waits for this machine's turn
// in a phased release.
enum class CheckTrigger { user, schedule };

// The check after its guards, bound to the main thread: every resumption after a wait runs
// there, and finds the agent gone only when the process is ending.
QCoro::Task<> runUpdateCheck(QPointer<AppDelegate> agent, CheckTrigger trigger) {
    const ClientRelease clientRelease(*agent);
    const auto fail = [&agent] {
        if (!agent || agent->terminating)
            return;
        agent->updateLine->setText(unavailableText);
        agent->checking = false;
    };

    Release release;
    try {
        // Named, so that no temporary spans the suspension (GCC 12 mishandles those).
        QCoro::Task<Release> fetching = agent->downloads().manifest();
        release = co_await fetching;
    } catch (...) {
        qCWarning(updateLog) << "update check failed:" << currentErrorText();
        // Without a manifest only age ends a kept download; an agent that is going leaves
        // that to its next check.
        if (agent && !agent->terminating)
            discardStaleKeptDownloads(stagingArea(), agent->platform.clock.now());
        fail();
        co_return;
    }
    // Gone, or leaving: a result that comes now is of no use any more.
    if (!agent || agent->terminating)
        co_return;

    const QJsonValue blocked =
        readJSON(blockedRecordPath()).value(QLatin1String("blocked_version"));
    // A kept download belongs to the release the channel publishes, as long as it is one the
    // agent would install; one of any other release, or of a blocked one, goes.
    const bool wanted = newer(release.version, agent->constants.version) &&
                        !(blocked.isString() && blocked.toString() == release.version);
    // The kept archive is the running version's; one of any other version (a version rolled
    // back, an agent replaced by hand) is no reference for its deltas.
    discardRunningArchives(stagingArea(), agent->constants.version);
    QList<Release> keep;
    if (wanted) {
        keep.append(release);
        // The part of the delta that staging would fetch instead of the archive.
        if (const std::optional<RunningArchive> kept = findRunningArchive(stagingArea()))
            if (const std::optional<ReleaseDelta> delta = deltaFor(release, *kept))
                keep.append(deltaDownloadOf(release, *delta, agent->constants.website));
    }
    discardKeptDownloads(stagingArea(), keep, agent->platform.clock.now());
    if (!newer(release.version, agent->constants.version)) {
        agent->updateLine->setText(latestText);
        agent->checking = false;
        co_return;
    }
    if (blocked.isString() && blocked.toString() == release.version) {
        qCInfo(updateLog) << "update" << release.version << "is blocked: it failed before";
        agent->updateLine->setText(blockedText);
        agent->checking = false;
        co_return;
    }
    // A phased release reaches this machine at its turn; until then the timed checks find
    // nothing to do. The draw is read, or made, only for a phased release.
    if (trigger == CheckTrigger::schedule && release.phased) {
        const double draw = rolloutDraw(rolloutDrawPath());
        if (!phaseReached(*release.phased, draw, agent->platform.clock.now())) {
            const double turn = phaseTurn(*release.phased, draw);
            qCInfo(updateLog) << "update" << release.version
                              << "is phased in; this machine's turn comes at"
                              << QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(turn * 1000.0),
                                                                QTimeZone::utc())
                                     .toString(Qt::ISODate);
            agent->updateLine->setText(latestText);
            agent->checking = false;
            co_return;
        }
    }
    // The hand-over renames the bundle in its folder; where that cannot be written, an
    // update would be downloaded and the services drained for nothing.
    if (!isWritableDirectory(QFileInfo(agent->bundle).path())) {
        qCInfo(updateLog) << "update" << release.version << "not downloaded: the folder of"
                          << agent->bundle << "is not writable";
        agent->updateLine->setText(moveAppText);
        agent->checking = false;
        co_return;
    }

    qCInfo(updateLog) << "update" << release.version << "found; downloading" << release.url;
    agent->updateLine->setText(downloadingText(release.version));
    QString stagedBundle;
    try {
        DownloadProgress progress(*agent, release.version);
        QCoro::Task<QString> staging = agent->downloads().stage(release, agent->resources);
        stagedBundle = co_await staging;
    } catch (...) {
        qCWarning(updateLog) << "update" << release.version << "not staged:" << currentErrorText();
        fail();
        co_return;
    }
    if (!agent || agent->terminating)
        co_return;

    qCInfo(updateLog) << "update" << release.version << "staged in" << stagedBundle
                      << "- installing once the services are idle";
    agent->staged = stagedBundle;
    agent->release = release;
    agent->updateLine->setText(stagedText(release.version));
    agent->drain();
    agent->tick();
    agent->checking = false;
}

} // namespace

namespace {

void startCheck(AppDelegate& agent, CheckTrigger trigger) {
    if (agent.checking || agent.staged || agent.draining)
        return;
    agent.checking = true;
    agent.updateLine->setText(checkingText);
    // Runs until its first wait and then returns here; the rest resumes on this thread.
    runUpdateCheck(QPointer<AppDelegate>(&agent), trigger);
}

} // namespace

void AppDelegate::checkNow() {
    startCheck(*this, CheckTrigger::user);
}

void AppDelegate::checkOnSchedule() {
    startCheck(*this, CheckTrigger::schedule);
}

} // namespace tallowbay
