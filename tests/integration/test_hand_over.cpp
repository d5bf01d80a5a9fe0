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
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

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

    void verifyAbandoned() {
        QVERIFY(!delegate->staged);
        QVERIFY(!delegate->draining);
        QVERIFY(!delegate->installing);
        QVERIFY(!QFileInfo::exists(drain));
        QVERIFY(processes.launches.isEmpty() || processes.launchFails);
        QCOMPARE(desktop.terminateRequests, 0);
        QVERIFY(QFileInfo::exists(staged)); // the staged files stay where they are
    }

private slots:
    void init() {
        home = std::make_unique<TempHome>();
        desktop = {};
        processes = {};
        processes.pid = 4242;
        bundle = home->path() + QStringLiteral("/Applications/Tallowbay.app");
        writeFile(bundle + QStringLiteral("/Contents/MacOS/Tallowbay"), "the agent's executable");
        QVERIFY(
            ::chmod(
                QFile::encodeName(bundle + QStringLiteral("/Contents/MacOS/Tallowbay")).constData(),
                0751) == 0);
        staged = stagingArea() + QStringLiteral("/download-1/Tallowbay.app");
        writeFile(staged + QStringLiteral("/Contents/Info.plist"), "staged");
        drain = sessionDirectory() + QStringLiteral("/drain");
        writeFile(drain, {});
        delegate = std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processes},
                                                 builtConstants(), bundle);
        delegate->staged = staged;
        delegate->draining = true;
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
        delegate->installStaged();
        QCOMPARE(processes.launches.size(), 2);
        QVERIFY(processes.launches.at(1).second.at(4) != arguments.at(4));
    }

    void keepsTheAppWhenTheUpdaterCannotBeCopied() {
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
        if (!mount)
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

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
