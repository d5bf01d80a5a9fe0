// The agent's side of the hand-over: the updater copy, its command line, and what a refused
// or failed hand-over resets. Desktop and process operations are fakes; files are real.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/private_mounts.h"
#include "support/temp_home.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

// Calls installStaged() on an agent that already has a staged bundle and a running drain, so no
// update check or real drain comes first. init() lays out a fresh home for each row, and a test
// then changes one condition, makes the call and reads the outcome from the agent's fields, the
// fakes' records and the files on disk. verifyAbandoned() holds the end state shared by the
// refusals that keep the staged bundle. cleanup() destroys the agent before the home it works in.
class HandOverTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    FakeClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    FakeProcessControl processes;
    std::unique_ptr<AppDelegate> delegate;
    QString bundle;
    QString staged;
    QString drain;

    // A failed check in here returns from this helper only. The calling test goes on with its next
    // line, though it is already marked as failed.
    void verifyAbandoned() {
        QVERIFY(!delegate->staged);
        QVERIFY(!delegate->draining);
        QVERIFY(!delegate->installing);
        QVERIFY(!QFileInfo::exists(drain));
        // A launch may be on record only where the fake was told to fail it, as an attempt that
        // started nothing.
        QVERIFY(processes.launches.isEmpty() || processes.launchFails);
        QCOMPARE(desktop.terminateRequests, 0);
        QVERIFY(QFileInfo::exists(staged)); // the staged files stay where they are
    }

    // The installed bundle, the staged one and the drain file, and an agent that has drained.
    void layOut() {
        // These bytes are what the updater copy is compared with later, so a copy taken from the
        // staged bundle or left from before would be noticed.
        writeFile(bundle + QStringLiteral("/Contents/MacOS/Tallowbay"), "the agent's executable");
        // 0751 is an unusual mode that a newly created file would not get by default, so finding
        // it on the updater copy shows that the permissions were carried over.
        QVERIFY(
            ::chmod(
                QFile::encodeName(bundle + QStringLiteral("/Contents/MacOS/Tallowbay")).constData(),
                0751) == 0);
        writeFile(staged + QStringLiteral("/Contents/Info.plist"), "staged");
        writeFile(drain, {});
        delegate = std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processes},
                                                 builtConstants(), bundle);
        // Both are set by hand to reach the state that installStaged() expects: a bundle is staged
        // and the drain has been asked for. The drain file written above matches the second.
        delegate->staged = staged;
        delegate->draining = true;
    }

private slots:
    void init() {
        // The home has to exist before the paths below are asked for, because the staging area and
        // the session directory lie inside it.
        home = std::make_unique<TempHome>();
        // Qt Test uses one object for all rows, so alerts, launches and terminate requests would
        // otherwise add up from one row to the next.
        desktop = {};
        processes = {};
        // Set after the reset above, which would wipe it. It comes back as the fourth argument of
        // the updater's command line.
        processes.pid = 4242;
        bundle = home->path() + QStringLiteral("/Applications/Tallowbay.app");
        staged = stagingArea() + QStringLiteral("/download-1/Tallowbay.app");
        drain = sessionDirectory() + QStringLiteral("/drain");
        layOut();
    }
    void cleanup() {
        delegate.reset();
        home.reset();
    }

    void guardsAgainstASecondOrEmptyHandOver_data() {
        QTest::addColumn<bool>("installing");
        QTest::addColumn<bool>("withStaged");
        QTest::newRow("already installing") << true << true;
        QTest::newRow("nothing staged") << false << false;
    }
    void guardsAgainstASecondOrEmptyHandOver() {
        QFETCH(bool, installing);
        QFETCH(bool, withStaged);
        delegate->installing = installing;
        if (!withStaged)
            delegate->staged.reset();
        // Both rows must return without any effect. In particular the drain goes on: a call with
        // nothing staged does not count as a failed hand-over, which would have ended it.
        delegate->installStaged();
        QCOMPARE(delegate->installing, installing);
        QCOMPARE(delegate->staged.has_value(), withStaged);
        QVERIFY(delegate->draining);
        QVERIFY(QFileInfo::exists(drain));
        QVERIFY(!QFileInfo::exists(updaterCopyPath()));
        QVERIFY(processes.launches.isEmpty());
        QVERIFY(desktop.alerts.isEmpty());
        QCOMPARE(desktop.terminateRequests, 0);
    }

    void startsTheUpdaterAndTerminates() {
        // A leftover already sits at the target path. It has to be replaced in content and mode,
        // and must not make the copying fail.
        writeFile(updaterCopyPath(), "an updater copy from an earlier hand-over");
        delegate->installStaged();

        QCOMPARE(readFile(updaterCopyPath()), QByteArray("the agent's executable"));
        QCOMPARE(permissionBits(updaterCopyPath()), 0751);
        QCOMPARE(processes.launches.size(), 1);
        const auto& [executable, arguments] = processes.launches.first();
        QCOMPARE(executable, updaterCopyPath());
        QCOMPARE(arguments.size(), 5);
        QCOMPARE(arguments.mid(0, 4), QStringList({QStringLiteral("--apply-update"), staged, bundle,
                                                   QStringLiteral("4242")}));
        // Upper-case groups of 8-4-4-4-12 without braces. The default text of QUuid::toString(),
        // in lower case and with braces, would not match.
        QVERIFY2(
            QRegularExpression(
                QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                .match(arguments.at(4))
                .hasMatch(),
            qPrintable(arguments.at(4)));
        QCOMPARE(desktop.terminateRequests, 1);
        QVERIFY(desktop.alerts.isEmpty());
        // The agent is on its way out: nothing is reset.
        QVERIFY(delegate->installing);
        QCOMPARE(delegate->staged, std::optional<QString>(staged));
        QVERIFY(delegate->draining);

        // A fresh nonce for every hand-over.
        delegate->installing = false;
        // The flag had to be cleared first, since a set one makes this call return at once. The
        // staged path and the drain are still in place, so the whole hand-over runs again.
        delegate->installStaged();
        QCOMPARE(processes.launches.size(), 2);
        QVERIFY(processes.launches.at(1).second.at(4) != arguments.at(4));
    }

    void keepsTheAppWhenTheUpdaterCannotBeCopied() {
        // Without its source the copy fails, so the hand-over ends before the step that launches
        // anything.
        QVERIFY(QFile::remove(bundle + QStringLiteral("/Contents/MacOS/Tallowbay")));
        delegate->installStaged();
        QCOMPARE(desktop.alerts,
                 QStringList{QStringLiteral("无法启动更新程序。当前 App 已保留。")});
        verifyAbandoned();
        QVERIFY(processes.launches.isEmpty());
    }

    void keepsTheAppWhenTheUpdaterCannotStart() {
        processes.launchFails = true;
        delegate->installStaged();
        QCOMPARE(desktop.alerts,
                 QStringList{QStringLiteral("无法启动更新程序。当前 App 已保留。")});
        verifyAbandoned();
        QCOMPARE(readFile(updaterCopyPath()), QByteArray("the agent's executable")); // stays
    }

    // A hand-over that cannot start leaves the update out of the drain, which then ends as it
    // would have without it: a quit asked for meanwhile still quits, saved settings still say
    // that the services reconnect.
    void failedHandOverEndsTheDrainAsAsked_data() {
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<int>("terminateRequests");
        QTest::addColumn<QString>("noteText");
        QTest::newRow("resume") << false << false << 0 << "before";
        QTest::newRow("saved settings") << false << true << 0 << "配置已保存，正在重新连接。";
        QTest::newRow("quit") << true << false << 1 << "before";
        // Quitting wins over the saved settings: the agent is asked to terminate, and the note
        // about reconnecting is not shown.
        QTest::newRow("quit and saved settings") << true << true << 1 << "before";
    }
    void failedHandOverEndsTheDrainAsAsked() {
        QFETCH(bool, quit);
        QFETCH(bool, settings);
        QFETCH(int, terminateRequests);
        QFETCH(QString, noteText);
        QLabel note(QStringLiteral("before"));
        delegate->note = &note;
        delegate->quitWhenDrained = quit;
        delegate->settingsWhenDrained = settings;
        processes.launchFails = true;

        delegate->installStaged();

        QCOMPARE(desktop.alerts,
                 QStringList{QStringLiteral("无法启动更新程序。当前 App 已保留。")});
        QVERIFY(!delegate->staged);
        QVERIFY(!delegate->installing);
        QCOMPARE(desktop.terminateRequests, terminateRequests);
        QCOMPARE(note.text(), noteText);
        // Derived from the expected count: no terminate request means that the services resume, so
        // the drain flag and its file must be gone. In the quit rows both stay, and no new tasks
        // are taken on the way out.
        const bool resumed = terminateRequests == 0;
        QCOMPARE(delegate->draining, !resumed);
        QCOMPARE(QFileInfo::exists(drain), !resumed);
        // Resuming uses the flag up. With settings alone it is true && false, so cleared; with
        // quit as well it is true && true, so still set.
        QCOMPARE(delegate->settingsWhenDrained, settings && !resumed);
    }

    // The updater copies a staged bundle from another file system beside the installed one.
    // Without room there for the copy the hand-over stops before any updater: it fails like a
    // staging failure, the staged folder goes, the services resume and nothing is blocked. On
    // one file system the bundle is only renamed, which needs no room.
    void handsOverOnlyWithRoomForTheCopy_data() {
        QTest::addColumn<bool>("sameFileSystem");
        QTest::addColumn<qint64>("freeBytes"); // beside the installed bundle
        QTest::addColumn<bool>("handsOver");
        constexpr qint64 filler = 1 << 20; // the staged bundle's bulk
        // With 1 MiB of filler, this row leaves 1,179,648 bytes free and the next one 983,040,
        // which is less than the filler alone. The last row has the same 983,040 bytes but needs
        // no second copy of the bundle.
        QTest::newRow("another file system with room") << false << filler + (128 << 10) << true;
        QTest::newRow("another file system, short") << false << filler - (64 << 10) << false;
        QTest::newRow("one file system, short") << true << filler - (64 << 10) << true;
    }
    void handsOverOnlyWithRoomForTheCopy() {
        QFETCH(bool, sameFileSystem);
        QFETCH(qint64, freeBytes);
        QFETCH(bool, handsOver);
        // Mounting over the whole home puts both bundles on the scratch file system. Mounting over
        // the Applications folder moves only the installed one there and leaves the staging area
        // outside.
        const QString scratch = sameFileSystem ? home->path() : QFileInfo(bundle).path();
        if (const QString reason = mountScratch(scratch, 64 << 20); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        ScopedMount mount(scratch);
        // The mount hides whatever init() wrote below that folder, so the files are laid out again
        // on top of it. The first layout was still needed, as it created the folder to mount on.
        layOut();
        writeFile(staged + QStringLiteral("/Contents/Resources/filler"), QByteArray(1 << 20, 'f'));
        // Comes after all other files are written, because anything added later would eat into the
        // space measured out here.
        QVERIFY(leaveFree(scratch, freeBytes).isEmpty());
        // This is also a check: Qt Test fails the row if the announced warning never arrives. The
        // paths are escaped because a dot in them would otherwise match any character.
        if (!handsOver)
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(QStringLiteral("^not enough room in %1 for the copy of %2 - "
                                                  "needed \\d+ bytes, free \\d+ bytes$")
                                       .arg(QRegularExpression::escape(scratch),
                                            QRegularExpression::escape(staged))));

        delegate->installStaged();

        QVERIFY(!QFileInfo::exists(blockedRecordPath()));
        QVERIFY(desktop.alerts.isEmpty());
        if (handsOver) {
            QCOMPARE(processes.launches.size(), 1);
            QCOMPARE(desktop.terminateRequests, 1);
            // Moving the bundle is the updater's work, and the fake launch runs none, so it is
            // still in the staging area.
            QVERIFY(QFileInfo::exists(staged));
            return;
        }
        QCOMPARE(delegate->updateLine->text(), QStringLiteral("更新检查暂不可用，将自动重试"));
        QVERIFY(processes.launches.isEmpty());
        QCOMPARE(desktop.terminateRequests, 0);
        QVERIFY(!QFileInfo::exists(updaterCopyPath()));
        QVERIFY(!delegate->staged);
        QVERIFY(!delegate->draining);
        QVERIFY(!delegate->installing);
        QVERIFY(!QFileInfo::exists(drain));
        // Here the staged folder is removed, unlike in the other failures, which is why
        // verifyAbandoned() does not fit this case.
        QCOMPARE(QDir(stagingArea()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void asksToMoveAnAppInAReadOnlyFolder() {
        const QString folder = QFileInfo(bundle).path();
        std::unique_ptr<ScopedMount> mount;
        if (::geteuid() == 0) {
            // Root may write anywhere except on a read-only mount.
            if (const QString reason = mountReadOnly(folder); !reason.isEmpty())
                QSKIP(qPrintable(QStringLiteral("no read-only mount for root: ") + reason));
            mount = std::make_unique<ScopedMount>(folder);
        } else {
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        delegate->installStaged();
        // Write permission is given back before the checks, since a failing one leaves the test at
        // once and the temporary home could then not be removed.
        if (!mount)
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The user is told on the update line and not by an alert, and the staged bundle is kept
        // for after the move.
        QCOMPARE(delegate->updateLine->text(),
                 QStringLiteral("请先将 App 移至 ~/Applications 再更新"));
        verifyAbandoned();
        QVERIFY(processes.launches.isEmpty());
        QVERIFY(desktop.alerts.isEmpty());
        QVERIFY(!QFileInfo::exists(updaterCopyPath()));
    }
};

QTEST_MAIN(HandOverTest)
#include "test_hand_over.moc"
