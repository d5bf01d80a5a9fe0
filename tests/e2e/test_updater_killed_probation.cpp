// The updater killed during the probation of a new version, with real agents, services and
// the stand-in console: 2.4.4 hands over 2.4.5, and once 2.4.5 runs the updater is killed.
// Nobody is left to watch but the new agent itself: it confirms when its services report, and
// otherwise puts 2.4.4 back after its probation time, blocking 2.4.5.
#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
#include "support/process_table.h"
#include "support/stand_in_console.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The running updater copy of this sandbox (0: none).
qint64 updaterRunningIn(const AgentProcessSandbox& box) {
    return processesRunning(box.supportDirectory() + QStringLiteral("/Tallowbay-Updater")).value(0);
}

} // namespace

class UpdaterKilledProbationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    void newAgentEndsItsOwnProbation_data() {
        QTest::addColumn<bool>("servicesReport");
        QTest::addColumn<QString>("installed"); // the version that runs in the end
        QTest::addColumn<QString>("blocked");   // update-blocked.json's version ("" for none)
        QTest::newRow("services report: confirmed") << true << "2.4.5"
                                                    << "";
        QTest::newRow("services silent: rolled back") << false << "2.4.4"
                                                      << "2.4.5";
    }
    void newAgentEndsItsOwnProbation() {
        QFETCH(bool, servicesReport);
        QFETCH(QString, installed);
        QFETCH(QString, blocked);

        UpdateScenario scenario(servicesReport ? QJsonObject()
                                               : QJsonObject{{"devkit_no_status", true}});
        scenario.startInstalled();
        // Killed as soon as the swap is done, before the new agent can have confirmed.
        qint64 updater = 0;
        QTRY_VERIFY_WITH_TIMEOUT((updater = updaterRunningIn(scenario.box)) > 0 &&
                                     versionOf(scenario.installed) == QLatin1String("2.4.5"),
                                 60'000);
        QVERIFY(!QFileInfo::exists(scenario.supportFile("update-ready.json")) || servicesReport);
        ::kill(static_cast<pid_t>(updater), SIGKILL);
        QElapsedTimer sinceKill;
        sinceKill.start();
        // The updater may have been killed before it opened the new version.
        QTest::qWait(2'000);
        if (agentRunningFrom(scenario.installed) == 0)
            scenario.startInstalled();

        // About 135 s of probation, the drain, and the restored agent's start.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                                     versionOf(scenario.installed) == installed &&
                                     agentRunningFrom(scenario.installed) > 0,
                                 180'000);
        qInfo("hand-over ended %lld ms after the updater was killed",
              static_cast<long long>(sinceKill.elapsed()));
        QCOMPARE(readObject(scenario.supportFile("update-blocked.json"))
                     .value(QLatin1String("blocked_version"))
                     .toString(),
                 blocked);
        if (servicesReport) {
            QCOMPARE(versionOf(scenario.previous()), QStringLiteral("2.4.4"));
        } else {
            QVERIFY(!QFileInfo::exists(scenario.previous()));
            // The restored version runs on: exactly one agent, and it is 2.4.4.
            QTest::qWait(3'000);
            QCOMPARE(LinuxProcessControl().runningCopies(builtConstants().bundleIdentifier).size(),
                     1);
            QVERIFY(agentRunningFrom(scenario.installed) > 0);
        }
    }
};

QTEST_GUILESS_MAIN(UpdaterKilledProbationTest)
#include "test_updater_killed_probation.moc"
