/*
 * Checks the table that maps each service to its file names and label. One test compares the paths
 * built for metrics and worker with names written out here; the other walks allServices and looks
 * for clashes. Both hold a TempHome while they run, so the home-based paths resolve under a
 * temporary folder.
 */
#include "core/diagnostic_sink.h"
#include "core/paths.h"
#include "core/services.h"
#include "support/temp_home.h"

#include <QSet>
#include <QtTest>

using namespace tallowbay;
using tallowbay::test::TempHome;

// QTest keeps column values by metatype, so the enum has to be declared before a data column and
// QFETCH can carry it.
Q_DECLARE_METATYPE(tallowbay::Service)

class ServicesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The files each service's row gives, where the service and the agent agree on them.
    void files_data() {
        QTest::addColumn<Service>("service");
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("label");

        // metrics.json stands twice in this row, once under configRoot() and once under
        // sessionDirectory(), so the equal names still give two files.
        QTest::newRow("metrics") << Service::metrics << "metrics.json"
                                 << "agent.py"
                                 << "metrics.json"
                                 << "metrics.log"
                                 << "采集";
        QTest::newRow("worker") << Service::worker << "voice-worker.json"
                                << "mac_voice_worker.py"
                                << "worker.json"
                                << "worker.log"
                                << "任务";
    }
    void files() {
        QFETCH(Service, service);
        QFETCH(QString, configuration);
        QFETCH(QString, script);
        QFETCH(QString, status);
        QFETCH(QString, log);
        QFETCH(QString, label);
        TempHome home;
        QCOMPARE(configFilePath(configRoot(), service), configRoot() + "/" + configuration);
        QCOMPARE(serviceScriptPath("/R", service), "/R/" + script);
        QCOMPARE(statusFilePath(service), sessionDirectory() + "/" + status);
        QCOMPARE(logFilePath(service), supportDirectory() + "/" + log);
        QCOMPARE(serviceLabel(service), label);
    }

    // No two services share a file or a label, and no service's log is the agent's own
    // diagnostic log beside them.
    void rowsAreDistinct() {
        TempHome home;
        QSet<QString> configurations, scripts, statuses, logs{diagnosticLogPath()}, labels;
        for (const Service service : allServices) {
            // The pairs hold pointers so that inserts reach the sets above. Each kind is compared
            // with its own kind alone, so the two metrics.json names are no clash.
            for (auto [set, value] :
                 {std::pair{&configurations, configFilePath(configRoot(), service)},
                  std::pair{&scripts, serviceScriptPath("/R", service)},
                  std::pair{&statuses, statusFilePath(service)},
                  std::pair{&logs, logFilePath(service)},
                  std::pair{&labels, serviceLabel(service)}}) {
                // Looked up before the insert, as a set takes a duplicate without complaint.
                QVERIFY2(!set->contains(value), qPrintable(value));
                set->insert(value);
            }
        }
    }
};

QTEST_GUILESS_MAIN(ServicesTest)
#include "test_services.moc"
