// Two updates in a row with real processes: agent 2.4.4 installs 2.4.5 from the whole archive
// on the stand-in console and keeps that archive; then 2.4.6 is published with a delta from
// it, served by plain nginx as a CDN would serve it, and the next check of 2.4.5 fetches the
// delta alone, rebuilds the archive and installs 2.4.6, which confirms. The installed bundle
// is then the build's 2.4.6, file for file.
#include "support/stand_in_console.h"
#include "support/static_channel.h"
#include "support/update_scenario.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Every entry below root: its kind, permission bits and content (or link target).
QMap<QString, QString> treeOf(const QString& root) {
    QMap<QString, QString> tree;
    QDirIterator entries(root,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        QString description = QString::number(status.st_mode, 8);
        if (S_ISLNK(status.st_mode)) {
            description += QStringLiteral(" -> ") + QFileInfo(path).symLinkTarget();
        } else if (S_ISREG(status.st_mode)) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            description +=
                QLatin1Char(' ') +
                QString::fromLatin1(
                    QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        }
        tree.insert(QDir(root).relativeFilePath(path), description);
    }
    return tree;
}

// The resident set of a running agent, in kB, as /proc tells it: VmRSS and RssAnon.
struct Memory {
    qint64 rss = 0;
    qint64 anonymous = 0;
};

Memory memoryOf(qint64 pid) {
    Memory memory;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "VmRSS:")
            memory.rss = fields[1].toLongLong();
        if (fields.size() >= 2 && fields[0] == "RssAnon:")
            memory.anonymous = fields[1].toLongLong();
    }
    return memory;
}

// The agent's memory once the services it started run, and the most it held afterwards,
// until it left.
struct MemoryWatch {
    MemoryWatch(const UpdateScenario& scenario, qint64 agent)
        : pid(agent), metricsBefore(scenario.box.servicePid(QStringLiteral("metrics"))),
          workerBefore(scenario.box.servicePid(QStringLiteral("worker"))) {}
    qint64 pid = 0;
    qint64 metricsBefore = 0;
    qint64 workerBefore = 0;
    Memory first, peak;
    void sample(const UpdateScenario& scenario) {
        if (pid == 0 || !scenario.box.bothReport() ||
            scenario.box.servicePid(QStringLiteral("metrics")) == metricsBefore ||
            scenario.box.servicePid(QStringLiteral("worker")) == workerBefore)
            return;
        const Memory now = memoryOf(pid);
        if (now.rss == 0)
            return;
        if (first.rss == 0)
            first = now;
        peak.rss = std::max(peak.rss, now.rss);
        peak.anonymous = std::max(peak.anonymous, now.anonymous);
    }
    QString text() const {
        return QStringLiteral("RSS %1 -> peak %2 kB, RssAnon %3 -> peak %4 kB")
            .arg(first.rss)
            .arg(peak.rss)
            .arg(first.anonymous)
            .arg(peak.anonymous);
    }
};

bool confirmed(const UpdateScenario& scenario, const char* version) {
    return versionOf(scenario.installed) == QLatin1String(version) &&
           !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
           QFileInfo::exists(scenario.supportFile("update-ready.json")) &&
           agentRunningFrom(scenario.installed) > 0;
}

} // namespace

class DeltaUpdateEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void secondUpdateComesThroughTheDelta() {
        QString why;
        std::unique_ptr<StandInConsole> console = consolePublishingNextVersion(&why);
        QVERIFY2(console, qPrintable(why));
        const QString releases = console->dataDirectory() + QStringLiteral("/releases");

        UpdateScenario scenario;
        QElapsedTimer clock;
        clock.start();
        QProcess& first = scenario.startInstalled();
        MemoryWatch wholeMemory(scenario, first.processId());
        QTRY_VERIFY_WITH_TIMEOUT((wholeMemory.sample(scenario), confirmed(scenario, "2.4.5")),
                                 120'000);
        const qint64 wholeArchive = clock.elapsed();
        QCOMPARE(fetches(*console, QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip")), 1);
        // The archive 2.4.5 was installed from stays, as the reference of its deltas.
        const QString updates = scenario.box.supportDirectory() + QStringLiteral("/Updates");
        QCOMPARE(
            QDir(updates)
                .entryList({QStringLiteral(".running-2.4.5-*.zip")}, QDir::Files | QDir::Hidden)
                .size(),
            1);

        // 2.4.6 with a delta from the archive of 2.4.5, and only static files to serve it.
        QVERIFY(console->publish(
            QStringLiteral(TALLOWBAY_THIRD_BUNDLE_DIR), {},
            {QStringLiteral("--delta-from"), releases + QStringLiteral("/Tallowbay-2.4.5.zip")}));
        // The files outlive the console, which takes its data folder with it.
        QTemporaryDir served;
        for (const QString& name : QDir(releases).entryList(QDir::Files))
            QVERIFY(QFile::copy(releases + QLatin1Char('/') + name, served.filePath(name)));
        console.reset();
        StaticChannel channel(served.path());
        QVERIFY(channel.start());

        // 2.4.5 checks 10 s after each launch: it is quit and started again.
        const qint64 running = agentRunningFrom(scenario.installed);
        ::kill(static_cast<pid_t>(running), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(running), 60'000);
        clock.restart();
        QProcess& second = scenario.startInstalled();
        MemoryWatch deltaMemory(scenario, second.processId());
        QTRY_VERIFY_WITH_TIMEOUT((deltaMemory.sample(scenario), confirmed(scenario, "2.4.6")),
                                 120'000);
        const qint64 throughDelta = clock.elapsed();
        qInfo("launch to confirmed: %lld ms with the whole archive, %lld ms with the delta",
              static_cast<long long>(wholeArchive), static_cast<long long>(throughDelta));
        qInfo("agent updating with the whole archive: %s", qPrintable(wholeMemory.text()));
        qInfo("agent updating through the delta: %s", qPrintable(deltaMemory.text()));

        QCOMPARE(channel.gets(QStringLiteral("/updates/mac/Tallowbay-2.4.6-from-2.4.5.zst")), 1);
        QCOMPARE(channel.gets(QStringLiteral("/updates/mac/Tallowbay-2.4.6.zip")), 0);
        QCOMPARE(versionOf(scenario.previous()), QStringLiteral("2.4.5"));
        QCOMPARE(treeOf(scenario.installed), treeOf(QStringLiteral(TALLOWBAY_THIRD_BUNDLE_DIR)));
        // Now 2.4.6's archive is the one kept, and nothing of the delta is left.
        QCOMPARE(QDir(updates)
                     .entryList({QStringLiteral(".running-*"), QStringLiteral(".partial-*")},
                                QDir::AllEntries | QDir::Hidden | QDir::System)
                     .filter(QStringLiteral("2.4.6-"))
                     .size(),
                 2);
        QVERIFY(QDir(updates)
                    .entryList({QStringLiteral(".partial-*"), QStringLiteral(".running-2.4.5-*")},
                               QDir::AllEntries | QDir::Hidden | QDir::System)
                    .isEmpty());
    }
};

QTEST_GUILESS_MAIN(DeltaUpdateEndToEndTest)
#include "test_delta_update_e2e.moc"
