// The updater killed at real moments of a swap across file systems (the Applications folder on
// a tmpfs, or on a bindfs mirror that refuses the atomic exchange; the staging area on the
// disk), with the real agent and updater. Where the file system exchanges, the installed path
// holds a whole bundle whatever moment the kill hits; on bindfs it holds none between the two
// renames, and the next start, made from the bundle left beside it, puts the right one back.
// Either way the next start of the agent leaves a consistent install behind: no unfinished
// copy, no hand-over receipt, and the installed version's self-test passing. A version that
// was swapped in and never confirmed is blocked and its bundle gone.
#include "core/paths.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include <functional>
#include <signal.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Copies a tree as cp -a does (modes and links kept).
void copyTree(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).path());
    QProcess copy;
    copy.start(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), from, to});
    if (!copy.waitForFinished(60'000) || copy.exitCode() != 0)
        qFatal("cannot copy %s", qPrintable(from));
}

// The id of a process that has ended and was reaped: nobody answers to it.
qint64 endedPid() {
    QProcess done;
    done.start(QStringLiteral("/bin/true"), {});
    done.waitForFinished();
    return done.processId() > 0 ? done.processId() : 999'999;
}

// The first child of a process (0: none).
qint64 childOf(qint64 pid) {
    const QByteArray children =
        readFile(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).trimmed();
    return children.isEmpty() ? 0 : children.split(' ').first().toLongLong();
}

int selfTest(const AgentProcessSandbox& box, const QString& bundle) {
    QProcess test;
    test.setProcessEnvironment(box.environment());
    test.start(bundle + QStringLiteral("/Contents/MacOS/Tallowbay"),
               {QStringLiteral("--self-test")});
    if (!test.waitForFinished(60'000))
        return -1;
    return test.exitStatus() == QProcess::NormalExit ? test.exitCode() : -1;
}

QMap<QString, QString> withoutFiller(QMap<QString, QString> tree) {
    tree.remove(QStringLiteral("Contents/Resources/filler"));
    return tree;
}

} // namespace

Q_DECLARE_METATYPE(std::function<bool(const QString&)>)

class UpdaterKilledSwapTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        const QString why = otherAgentRunning();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void nextStartRepairsAKilledSwap_data() {
        QTest::addColumn<bool>("fuse");         // the Applications folder on bindfs, not tmpfs
        QTest::addColumn<QString>("moment");    // when the updater is killed
        QTest::addColumn<QString>("installed"); // the version installed after the repair
        QTest::addColumn<QString>("previous");  // what lies beside it ("" for nothing)
        QTest::addColumn<QString>("blocked");   // update-blocked.json's version ("" for none)
        for (const bool fuse : {false, true}) {
            const char* fs = fuse ? "bindfs" : "tmpfs";
            // The copy onto the other file system is under way: the old bundle stays.
            QTest::addRow("%s: during the copy", fs) << fuse << "copy"
                                                     << "2.4.4"
                                                     << ""
                                                     << "";
            // The new bundle is in place and on probation; its services report, so it
            // confirms.
            QTest::addRow("%s: right after the swap", fs) << fuse << "swapped"
                                                          << "2.4.5"
                                                          << "2.4.4"
                                                          << "";
            QTest::addRow("%s: while the new version starts", fs) << fuse << "opened"
                                                                  << "2.4.5"
                                                                  << "2.4.4"
                                                                  << "";
            // A rollback cut short after the swap back: the old bundle is in place, the
            // rejected one still beside it under the previous bundle's name.
            QTest::addRow("%s: rollback cut short", fs) << fuse << "rollback"
                                                        << "2.4.4"
                                                        << ""
                                                        << "2.4.5";
        }
        // Between the two renames: nothing at the installed path. The receipt names the
        // incoming version, so that one goes in and its probation follows.
        QTest::newRow("bindfs: between the two renames") << true << "between"
                                                         << "2.4.5"
                                                         << "2.4.4"
                                                         << "";
        // The same gap in a swap back: the version was blocked before it, so the old bundle
        // goes in.
        QTest::newRow("bindfs: between the two renames back") << true << "between back"
                                                              << "2.4.4"
                                                              << ""
                                                              << "2.4.5";
    }
    void nextStartRepairsAKilledSwap() {
        QFETCH(bool, fuse);
        QFETCH(QString, moment);
        QFETCH(QString, installed);
        QFETCH(QString, previous);
        QFETCH(QString, blocked);

        UpdateScenario scenario;
        AgentProcessSandbox& box = scenario.box;
        const QString applications = QFileInfo(scenario.installed).path();
        // The installed bundle moves onto a file system of its own: another one than the
        // staging area's.
        const QString parked = box.home() + QStringLiteral("/parked.app");
        QVERIFY(QDir().rename(scenario.installed, parked));
        const QString mirrored = box.home() + QStringLiteral("/mirrored");
        QVERIFY(QDir().mkpath(mirrored));
        if (const QString why = fuse ? mountBindfs(mirrored, applications)
                                     : mountScratch(applications, 512LL * 1024 * 1024);
            !why.isEmpty())
            QSKIP(qPrintable(why));
        ScopedMount mount(applications);
        // Whatever runs from the tmpfs ends before it is unmounted, also after a failure.
        struct StopAgents {
            AgentProcessSandbox& box;
            ~StopAgents() { box.stopEverythingInside(); }
        } stopAgents{box};
        copyTree(parked, scenario.installed);
        const auto oldTree = treeSnapshot(scenario.installed);

        // The staged 2.4.5 bundle, with a filler that makes the copy last long enough to be
        // caught in the middle.
        const QString stagedDir = box.supportDirectory() + QStringLiteral("/Updates/download-1");
        const QString staged = stagedDir + QStringLiteral("/Tallowbay.app");
        copyTree(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), staged);
        {
            QFile filler(staged + QStringLiteral("/Contents/Resources/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(1 << 20, 'f');
            for (int i = 0; i < 96; ++i)
                filler.write(block);
        }
        const auto newTree = withoutFiller(treeSnapshot(staged));
        const QString previousPath = scenario.previous();
        const QString incoming = applications + QStringLiteral("/.Tallowbay-incoming.app");
        const QString attempt = scenario.supportFile("update-attempt.json");

        QString startFrom = scenario.installed;
        if (moment == QLatin1String("rollback")) {
            // The state an agent's own rollback leaves when it is killed between putting the
            // old bundle back and recording the version as blocked.
            copyTree(staged, previousPath);
            writeFile(attempt,
                      R"({"nonce":"0D3C1F9A-5B7E-4C2D-9E8F-A1B2C3D4E5F6","version":"2.4.5"})");
        } else if (moment == QLatin1String("between back")) {
            // The state a swap back leaves when it is killed between its two renames: the
            // rejected version moved aside, the old one not yet in place. It was blocked first.
            QVERIFY(QDir().rename(scenario.installed, previousPath));
            copyTree(staged, incoming);
            writeFile(attempt, QStringLiteral(R"({"nonce":"0D3C1F9A-5B7E-4C2D-9E8F-A1B2C3D4E5F6",)"
                                              R"("target":"%1","version":"2.4.5"})")
                                   .arg(scenario.installed)
                                   .toUtf8());
            writeFile(scenario.supportFile("update-blocked.json"),
                      R"({"blocked_version":"2.4.5"})");
            // A start can only be made from a bundle beside the installed path.
            startFrom = previousPath;
        } else {
            const QString updater = box.supportDirectory() + QStringLiteral("/Tallowbay-Updater");
            QVERIFY(QFile::copy(AgentProcessSandbox::executable(), updater));
            QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QStringList command{updater,
                                QStringLiteral("--apply-update"),
                                staged,
                                scenario.installed,
                                QString::number(endedPid()),
                                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()};
            const bool between = moment == QLatin1String("between");
            if (between) {
                // Every rename returns late, so the gap between the swap's two renames lasts
                // long enough to kill the updater in it.
                command =
                    QStringList{QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                QStringLiteral("-e"),
                                QStringLiteral("inject=rename,renameat2:delay_exit=1000000")} +
                    command;
                command.prepend(QStringLiteral("strace"));
            }
            QProcess run;
            run.setProcessEnvironment(box.environment());
            run.start(command.takeFirst(), command);
            QVERIFY(run.waitForStarted());
            // "copy": the new bundle's filler has begun to arrive on the Applications file
            // system, wherever the updater writes it.
            const QString filler = QStringLiteral("/Contents/Resources/filler");
            const std::function<bool()> reached =
                moment == QLatin1String("copy")      ? std::function<bool()>([&] {
                    return QFileInfo::exists(incoming + filler) ||
                           QFileInfo::exists(scenario.installed + filler);
                })
                : moment == QLatin1String("swapped") ? std::function<bool()>([&] {
                      return versionOf(scenario.installed) == QLatin1String("2.4.5");
                  })
                : between                            ? std::function<bool()>([&] {
                      return !QFileInfo::exists(scenario.installed) &&
                             versionOf(incoming) == QLatin1String("2.4.5") &&
                             versionOf(previousPath) == QLatin1String("2.4.4");
                  })
                                                     : std::function<bool()>(
                                [&] { return agentRunningFrom(scenario.installed) > 0; });
            QElapsedTimer waited;
            waited.start();
            while (!reached() && run.state() == QProcess::Running && waited.elapsed() < 120'000) {
            }
            QVERIFY2(run.state() == QProcess::Running, "the updater ended before the moment");
            if (between) {
                // The updater itself, strace's child; strace ends with it.
                const qint64 traced = childOf(run.processId());
                QVERIFY(traced > 0);
                ::kill(static_cast<pid_t>(traced), SIGKILL);
            } else {
                run.kill();
            }
            QVERIFY(run.waitForFinished());
            QVERIFY(reached());
            if (moment == QLatin1String("copy")) {
                // Caught in the middle: the hand-over receipt was not written yet.
                QVERIFY(!QFileInfo::exists(attempt));
                QVERIFY(!QFileInfo::exists(previousPath));
            }
            if (between)
                startFrom = previousPath;
        }

        // The next start of the agent: a second copy leaves at once when the updater already
        // opened one.
        box.startThrough(startFrom + QStringLiteral("/Contents/MacOS/Tallowbay"), {});
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(attempt) && !QFileInfo::exists(incoming) &&
                                     agentRunningFrom(scenario.installed) > 0,
                                 60'000);
        QCOMPARE(versionOf(scenario.installed), installed);
        QCOMPARE(withoutFiller(treeSnapshot(scenario.installed)),
                 installed == QLatin1String("2.4.4") ? oldTree : newTree);
        QCOMPARE(selfTest(box, scenario.installed), 0);
        if (previous.isEmpty()) {
            QVERIFY(!QFileInfo::exists(previousPath));
        } else {
            QCOMPARE(treeSnapshot(previousPath), oldTree);
        }
        QCOMPARE(readObject(scenario.supportFile("update-blocked.json"))
                     .value(QLatin1String("blocked_version"))
                     .toString(),
                 blocked);
    }
};

QTEST_GUILESS_MAIN(UpdaterKilledSwapTest)
#include "test_updater_killed_swap.moc"
