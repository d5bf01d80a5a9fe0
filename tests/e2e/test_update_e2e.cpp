// The whole road of an update with real processes: agent 2.4.4, installed in a temporary
// Applications folder and supervising the stand-in services, finds 2.4.5 on the stand-in
// console, stages it, drains, hands over to the updater, and the new version confirms; or,
// when the new version never confirms, the updater rolls back and blocks that version. A
// phased release waits for this machine's turn on the timed checks, but not on the menu's. The
// agent maps no unpacking code while it stages: its unpack helper does that work.
#include "core/paths.h"
#include "core/status_menu.h"
#include "platform/bundle.h"
#include "support/agent_harness.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString latestText = QStringLiteral("自动更新已开启 · 当前为最新版");
const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");
const QString manifestPath = QStringLiteral("/updates/mac/latest.json");

// The release tool's options for a phase of days days that began daysAgo days ago (a negative
// number: it begins in the future).
QStringList phase(int days, int daysAgo) {
    return {QStringLiteral("--phased-days"), QString::number(days),
            QStringLiteral("--phased-since"),
            QDateTime::currentDateTimeUtc().addDays(-daysAgo).toString(Qt::ISODate)};
}

// The libraries a program needs, by soname, as the dynamic loader resolves them: soname ->
// path.
QMap<QString, QString> linkedLibraries(const QString& program) {
    QProcess ldd;
    ldd.start(QStringLiteral("/usr/bin/ldd"), {program});
    ldd.waitForFinished(60'000);
    QMap<QString, QString> libraries;
    for (const QByteArray& line : ldd.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3 && fields[1] == "=>")
            libraries.insert(QString::fromUtf8(fields[0]), QString::fromUtf8(fields[2]));
    }
    return libraries;
}

// What an agent that leaves unpacking to its helper never maps: libarchive, the libraries it
// pulls in, and of those the agent's own executable needs none.
QStringList unpackerLibraries(const QString& agent, const QString& unpackHelper) {
    QStringList names{QStringLiteral("libarchive.so"), QStringLiteral("libxml2.so"),
                      QStringLiteral("libnettle.so"), QStringLiteral("libbz2.so"),
                      QStringLiteral("libacl.so")};
    const QMap<QString, QString> ownLibraries = linkedLibraries(agent);
    const QMap<QString, QString> helperLibraries = linkedLibraries(unpackHelper);
    for (auto it = helperLibraries.begin(); it != helperLibraries.end(); ++it)
        if (it.key().startsWith(QLatin1String("libarchive.so")))
            for (const QString& pulled : linkedLibraries(it.value()).keys())
                if (!ownLibraries.contains(pulled) && !names.contains(pulled))
                    names.append(pulled);
    return names;
}

// Which of the libraries process pid maps; "(maps unreadable)" when it cannot be read.
QStringList mappedOf(qint64 pid, const QStringList& libraries) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    QSet<QString> found;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QString file = QString::fromUtf8(line.mid(line.lastIndexOf('/') + 1));
        for (const QString& library : libraries)
            if (line.contains('/') && file.startsWith(library))
                found.insert(file);
    }
    return found.values();
}

} // namespace

class UpdateEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;

private slots:
    void init() {
        QString why;
        console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
    }
    void cleanup() { console.reset(); }

    void updateIsInstalledAndConfirmed_data() {
        QTest::addColumn<QStringList>("options"); // of the release tool
        QTest::newRow("not phased") << QStringList();
        // Every draw's turn lies within the seven days.
        QTest::newRow("phased in over seven days from eight days ago") << phase(7, 8);
    }
    void updateIsInstalledAndConfirmed() {
        QFETCH(QStringList, options);
        if (!options.isEmpty())
            QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, options));
        UpdateScenario scenario;
        QElapsedTimer clock;
        clock.start();
        scenario.startInstalled();
        QTRY_VERIFY_WITH_TIMEOUT(scenario.box.reports(QStringLiteral("worker")), 15'000);

        // The first check comes 10 s after launch; staging, the drain, the hand-over and the
        // new version's probation follow.
        QTRY_VERIFY_WITH_TIMEOUT(
            versionOf(scenario.installed) == QLatin1String("2.4.5") &&
                !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                QFileInfo::exists(scenario.supportFile("update-ready.json")),
            90'000);
        qInfo("updated and confirmed %lld ms after launch",
              static_cast<long long>(clock.elapsed()));
        QCOMPARE(versionOf(scenario.previous()), QStringLiteral("2.4.4"));
        QVERIFY(agentRunningFrom(scenario.installed) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(scenario.box.bothReport(), 15'000);
        QCOMPARE(fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip")), 1);
        // The staging folder gave up its bundle; no download is left behind.
        const QStringList left =
            QDir(scenario.box.supportDirectory() + QStringLiteral("/Updates"))
                .entryList({QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden);
        QVERIFY(left.isEmpty());
    }

    // The agent never maps the unpacker: not while its unpack helper answers the listing's
    // size or the unpacking, nor once the update is staged. The installed bundle's helper is
    // a wrapper around the build's that holds each answer back until the test has looked at
    // the agent, and a long worker task holds the drain after staging, so that every moment
    // is there to be seen.
    void agentMapsNoUnpackerWhileStaging() {
        UpdateScenario scenario;
        scenario.box.configure(90);
        const QString marks = scenario.box.home() + QStringLiteral("/marks");
        QVERIFY(QDir().mkdir(marks));
        const QString helper = unpackHelperOf(scenario.installed);
        QVERIFY(QFile::remove(helper));
        writeFile(helper, QStringLiteral("#!/bin/sh\n"
                                         "'%1' \"$@\"\n"
                                         "status=$?\n"
                                         "touch '%2'/ran$1\n"
                                         "while [ ! -e '%2'/go$1 ]; do sleep 0.05; done\n"
                                         "exit $status\n")
                              .arg(unpackHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR)), marks)
                              .toUtf8());
        QVERIFY(QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QStringList libraries =
            unpackerLibraries(scenario.installed + QStringLiteral("/Contents/MacOS/Tallowbay"),
                              unpackHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR)));
        QVERIFY2(libraries.contains(QStringLiteral("libarchive.so")),
                 qPrintable(libraries.join(' ')));

        const qint64 agent = scenario.startInstalled().processId();
        QStringList seen;
        const auto look = [&] {
            for (const QString& file : mappedOf(agent, libraries))
                if (!seen.contains(file))
                    seen.append(file);
            return seen.isEmpty();
        };
        // Each request of staging, held while the agent waits for the helper's answer.
        for (const char* request : {"--declared-size", "--unpack"}) {
            QTRY_VERIFY_WITH_TIMEOUT((look(), QFileInfo::exists(marks + "/ran" + request)),
                                     120'000);
            QVERIFY2(look(), qPrintable(seen.join(' ')));
            writeFile(marks + "/go" + request, "");
        }
        const QString log = scenario.supportFile("Tallowbay.log");
        QTRY_VERIFY_WITH_TIMEOUT((look(), readFile(log).contains("\" staged in \"")), 120'000);
        // Staged and waiting for the worker's task: still the agent that staged.
        QVERIFY(processAlive(agent));
        QVERIFY2(look(), qPrintable(seen.join(' ')));
        QVERIFY(processAlive(agent));
        ::kill(static_cast<pid_t>(agent), SIGKILL);
    }

    // A release phased in from tomorrow: the timed checks of the real agent fetch the manifest
    // and nothing else, and keep the running version.
    void phasedReleaseWaitsForThisMachinesTurn() {
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, phase(7, -1)));
        UpdateScenario scenario;
        QProcess& agent = scenario.startInstalled();
        const QString log = scenario.supportFile("Tallowbay.log");
        // The first timed check comes 10 s after launch.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains("update \"2.4.5\" is phased in"), 90'000);
        AgentProcessSandbox::stop(agent);
        QCOMPARE(agent.exitCode(), 0);

        QVERIFY(fetches(*console, manifestPath) >= 1);
        QCOMPARE(fetches(*console, archivePath), 0);
        QVERIFY(!readFile(log).contains("found; downloading"));
        QCOMPARE(versionOf(scenario.installed), QStringLiteral("2.4.4"));
        const QString draw = scenario.supportFile("rollout.json");
        QCOMPARE(permissionBits(draw), 0600);
        const double u = readObject(draw).value(QLatin1String("draw")).toDouble(-1);
        QVERIFY(u >= 0 && u < 1);
    }

    // The same release in an agent with the real update channel: its timed check shows the
    // running version as the latest and downloads nothing; the check from the menu, which the
    // user asked for, stages the release at once.
    void menuCheckIgnoresThePhase() {
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), {}, phase(7, -1)));
        AgentHarness h;
        h.clock.set(static_cast<double>(QDateTime::currentSecsSinceEpoch()));
        h.agent->downloads().setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        makeDirectories(sessionDirectory());
        createStatusItem(*h.agent);
        buildStatusMenu(*h.agent, false);

        h.agent->checkOnSchedule();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 60'000);
        QCOMPARE(h.agent->updateLine->text(), latestText);
        QCOMPARE(fetches(*console, manifestPath), 1);
        QCOMPARE(fetches(*console, archivePath), 0);
        QVERIFY(!h.agent->staged);

        h.find("checkNowAction")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!h.agent->checking, 120'000);
        QCOMPARE(h.agent->updateLine->text(), QStringLiteral("2.4.5 已就绪，等待空闲更新"));
        QVERIFY(h.agent->staged);
        QCOMPARE(versionOf(*h.agent->staged), QStringLiteral("2.4.5"));
        QCOMPARE(fetches(*console, manifestPath), 2);
        QCOMPARE(fetches(*console, archivePath), 1);
    }
};

QTEST_MAIN(UpdateEndToEndTest)
#include "test_update_e2e.moc"
