/*
 * Sets up an update from 2.4.4 to 2.4.5 with real processes and cleans up after it. The
 * constructor puts both bundles and the updater copy in place, startOldAgent supplies the pid that
 * runUpdater hands on, and the destructor ends what is left. The launch log in HOME is the shared
 * state: both the start and the clean-up learn pids from it.
 */
#include "support/hand_over_scenario.h"

#include "app/built_constants.h"
#include "core/paths.h"
#include "platform/linux/linux_process_control.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

namespace tallowbay::test {

QString behaviourOf(const QString& bundle) {
    return QString::fromUtf8(readFile(bundle + QStringLiteral("/Contents/Resources/behaviour")));
}

// Members are initialised in the order the class declares them, so home must stay first: target
// and previous are built from its path. previous is only named here, not created.
HandOverScenario::HandOverScenario(const QString& probationApp, const QString& oldBehaviour,
                                   const QString& newBehaviour)
    : target(home.path() + QStringLiteral("/Applications/Tallowbay.app")),
      previous(home.path() + QStringLiteral("/Applications/.Tallowbay-previous.app")),
      staged(stagingArea() + QStringLiteral("/download-1/Tallowbay.app")),
      updater(updaterCopyPath()),
      nonce(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()) {
    const QString id = builtConstants().bundleIdentifier;
    makeBundle(target, id, QStringLiteral("<string>2.4.4</string>"), probationApp, oldBehaviour);
    makeBundle(staged, id, QStringLiteral("<string>2.4.5</string>"), probationApp, newBehaviour);
    QDir().mkpath(sessionDirectory());
    writeFile(updater, readFile(QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/MacOS/Tallowbay")));
    QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther);
}

HandOverScenario::~HandOverScenario() {
    stopFixtures(home.path());
    // Killed stand-ins were adopted by this process (it is their subreaper): collect them.
    const QDeadlineTimer deadline(2000);
    // A killed process does not vanish at once, so this polls every 10 ms and gives up after 2
    // seconds.
    while (!deadline.hasExpired()) {
        reapEndedChildren();
        bool running = false;
        for (const FixtureLaunch& launch : fixtureLaunches(home.path()))
            running = running || QFile::exists(QStringLiteral("/proc/%1/exe").arg(launch.pid));
        if (!running)
            break;
        QThread::msleep(10);
    }
}

qint64 HandOverScenario::startOldAgent() {
    LinuxProcessControl processes;
    processes.openApplication(target);
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const auto launches = fixtureLaunches(home.path());
        if (!launches.isEmpty())
            return launches.first().pid;
        QThread::msleep(10);
    }
    return 0;
}

// The updater takes its arguments by position: staged bundle, installed bundle, decimal pid,
// nonce.
ReapingRun HandOverScenario::runUpdater(qint64 oldAgentPid, int timeoutMs) {
    return runReaping(
        updater,
        {QStringLiteral("--apply-update"), staged, target, QString::number(oldAgentPid), nonce},
        timeoutMs);
}

} // namespace tallowbay::test
