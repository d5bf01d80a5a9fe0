// The updater killed during the probation of a new version, with real agents, services and
// the stand-in console: 2.4.4 hands over 2.4.5, and once 2.4.5 runs the updater is killed.
// Nobody is left to watch but the new agent itself: it confirms when its services report, and
// otherwise puts 2.4.4 back after its probation time, blocking 2.4.5, also when a service of
// 2.4.5 never leaves on the drain.
#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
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
        QTest::addColumn<QJsonObject>("steering");   // both services, from the start
        QTest::addColumn<QJsonObject>("newMetrics"); // metrics only, once 2.4.4's services run
        QTest::addColumn<QString>("installed");      // the version that runs in the end
        QTest::addColumn<QString>("blocked");        // update-blocked.json's version ("" for none)
        const QJsonObject none;
        QTest::newRow("services report: confirmed") << none << none << "2.4.5"
                                                    << "";
        QTest::newRow("services silent: rolled back")
            << QJsonObject{{"devkit_no_status", true}} << none << "2.4.4"
            << "2.4.5";
        // The new version's metrics service neither reports nor leaves on the drain: the
        // rollback must not wait for it.
        QTest::newRow("metrics silent and deaf to the drain: rolled back")
            << none << QJsonObject{{"devkit_no_status", true}, {"devkit_ignore_drain", true}}
            << "2.4.4"
            << "2.4.5";
    }
    void newAgentEndsItsOwnProbation() {
        QFETCH(QJsonObject, steering);
        QFETCH(QJsonObject, newMetrics);
        QFETCH(QString, installed);
        QFETCH(QString, blocked);

        UpdateScenario scenario(steering);
        scenario.startInstalled();
        qint64 oldMetrics = 0;
        if (!newMetrics.isEmpty()) {
            // The services read their configuration at start: 2.4.4's drain for the hand-over
            // stays as it was, and only the services 2.4.5 starts see the change. The first
            // update check comes 10 s after the launch, the hand-over after its staging.
            QTRY_VERIFY_WITH_TIMEOUT(scenario.box.bothReport(), 30'000);
            QVERIFY(!QFileInfo::exists(scenario.supportFile("Tallowbay-Updater")));
            oldMetrics = scenario.box.servicePid(QStringLiteral("metrics"));
            steer(scenario.box, QStringLiteral("metrics"), newMetrics);
        }
        // Killed as soon as the swap is done, before the new agent can have confirmed.
        qint64 updater = 0;
        QTRY_VERIFY_WITH_TIMEOUT((updater = updaterRunningIn(scenario.box)) > 0 &&
                                     versionOf(scenario.installed) == QLatin1String("2.4.5"),
                                 60'000);
        QVERIFY(!QFileInfo::exists(scenario.supportFile("update-ready.json")) ||
                steering.isEmpty());
        ::kill(static_cast<pid_t>(updater), SIGKILL);
        QElapsedTimer sinceKill;
        sinceKill.start();
        // The updater may have been killed before it opened the new version.
        QTest::qWait(2'000);
        if (agentRunningFrom(scenario.installed) == 0)
            scenario.startInstalled();
        qint64 deafMetrics = 0;
        if (!newMetrics.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(
                (deafMetrics = scenario.box.servicePid(QStringLiteral("metrics"))) != oldMetrics,
                30'000);
        }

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
        if (installed == QLatin1String("2.4.5")) {
            QCOMPARE(versionOf(scenario.previous()), QStringLiteral("2.4.4"));
        } else {
            QVERIFY(!QFileInfo::exists(scenario.previous()));
            // The restored version runs on: exactly one agent, and it is 2.4.4.
            QTest::qWait(3'000);
            QCOMPARE(LinuxProcessControl().runningCopies(builtConstants().bundleIdentifier).size(),
                     1);
            QVERIFY(agentRunningFrom(scenario.installed) > 0);
        }
        // The service that would have stayed through the drain was ended.
        if (deafMetrics != 0)
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(deafMetrics), 10'000);
    }
};

QTEST_GUILESS_MAIN(UpdaterKilledProbationTest)
#include "test_updater_killed_probation.moc"
