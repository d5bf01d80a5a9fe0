/*
 * Prepares update tests and looks at what they did: a console with a published release, an
 * installed copy of the built bundle, and lookups of running processes and requests. A scenario
 * copies the bundle into its sandbox first and then configures it; starting launches that copy,
 * not the built bundle. Setup failures of the console are returned as text, while a failed copy or
 * configuration write ends the test.
 */
#include "support/update_scenario.h"

#include "app/built_constants.h"
#include "platform/bundle.h"
#include "platform/linux/linux_process_control.h"
#include "support/process_table.h"
#include "support/stand_in_console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace tallowbay::test {

std::unique_ptr<StandInConsole> consolePublishingNextVersion(QString* why) {
    // The text is stored in why as it is tested, so it is already the reason on return and stays
    // empty on success.
    if (*why = otherAgentRunning(); !why->isEmpty())
        return nullptr;
    auto console = std::make_unique<StandInConsole>();
    if (!console->start()) {
        *why = QStringLiteral("the stand-in console did not start");
        return nullptr;
    }
    if (!console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR))) {
        *why = QStringLiteral("the 2.4.5 bundle could not be published");
        return nullptr;
    }
    // The caller owns the console and must keep it as long as the update needs the channel;
    // dropping it stops the process, as the early return after a failed publish does.
    return console;
}

QString versionOf(const QString& bundle) {
    const auto info = readBundle(bundle);
    return info ? info->shortVersion.toString() : QString();
}

qint64 agentRunningFrom(const QString& bundle) {
    // The link under /proc names the resolved path, so symbolic links in the bundle's path must be
    // resolved before comparing.
    const QString executable =
        QDir(bundle).canonicalPath() + QStringLiteral("/Contents/MacOS/Tallowbay");
    for (const qint64 pid :
         LinuxProcessControl().runningCopies(builtConstants().bundleIdentifier)) {
        QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        // Linux adds this suffix once the running file has been unlinked; without removing it, an
        // agent whose executable was deleted under it would not be found.
        exe.remove(QLatin1String(" (deleted)"));
        if (exe == executable)
            return pid;
    }
    return 0;
}

qint64 updaterRunningIn(const AgentProcessSandbox& box) {
    // The first match, or 0 when no updater runs.
    return processesRunning(box.supportDirectory() + QStringLiteral("/Tallowbay-Updater")).value(0);
}

void steer(const AgentProcessSandbox& box, const QString& service, const QJsonObject& keys) {
    // Merges instead of replacing: {"a":1,"b":2} steered with {"b":3} becomes {"a":1,"b":3}.
    QJsonObject config = readObject(box.configFile(service));
    for (auto it = keys.begin(); it != keys.end(); ++it)
        config.insert(it.key(), it.value());
    QFile file(box.configFile(service));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(config).toJson()) < 0)
        qFatal("cannot steer %s", qPrintable(service));
}

int fetches(const StandInConsole& console, const QString& path) {
    int count = 0;
    // Counts exact path matches whatever the method or status, so a HEAD or a failed request
    // counts too, unlike in StaticChannel::gets().
    for (const QJsonObject& request : console.requests())
        if (request.value(QLatin1String("path")).toString() == path)
            ++count;
    return count;
}

UpdateScenario::UpdateScenario(const QJsonObject& steering) {
    installed = box.home() + QStringLiteral("/Applications/Tallowbay.app");
    // Only the parent is created: if the target itself existed, cp would put the bundle inside it
    // instead of copying to that name.
    QDir().mkpath(QFileInfo(installed).path());
    QProcess copy;
    // -a keeps symbolic links, permissions and times, so the copy matches the built bundle.
    copy.start(QStringLiteral("/bin/cp"),
               {QStringLiteral("-a"), AgentProcessSandbox::bundle(), installed});
    if (!copy.waitForFinished(60'000) || copy.exitCode() != 0)
        qFatal("cannot install the test bundle");
    box.configure(0, steering);
}

QProcess& UpdateScenario::startInstalled() {
    return box.startThrough(installed + QStringLiteral("/Contents/MacOS/Tallowbay"), {});
}

QString UpdateScenario::previous() const {
    return QFileInfo(installed).path() + QStringLiteral("/.Tallowbay-previous.app");
}

QString UpdateScenario::supportFile(const char* name) const {
    return box.supportDirectory() + QLatin1Char('/') + QLatin1String(name);
}

} // namespace tallowbay::test
