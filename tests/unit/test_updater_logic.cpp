// The updater's steps with fake process operations (sleeps are counted, not slept) and real
// bundles, receipts and moves in a temporary HOME.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/fake_process_control.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"
#include "update/replace_app.h"
#include "update/running_archive.h"
#include "update/updater.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString nonce = QStringLiteral("0D3C1F9A-5B7E-4C2D-9E8F-A1B2C3D4E5F6");

QString behaviourOf(const QString& bundle) {
    return QString::fromUtf8(readFile(bundle + QStringLiteral("/Contents/Resources/behaviour")));
}

} // namespace

class UpdaterLogicTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    FakeProcessControl processes;
    QString staged;
    QString target;
    QString previous;

    QStringList arguments(const QString& pid = QStringLiteral("1234")) const {
        return {updaterCopyPath(), QStringLiteral("--apply-update"), staged, target, pid, nonce};
    }
    int apply() {
        return applyUpdates(arguments(),
                            UpdaterSetup{processes, builtConstants().bundleIdentifier});
    }
    // What a rolled-back hand-over leaves: the old bundle back in place, the version blocked
    // when it was swapped in, no hand-over receipt, and the old bundle reopened.
    void verifyRolledBack(const QStringList& expectedOpens, bool swappedIn = true) {
        QCOMPARE(behaviourOf(target), QStringLiteral("old"));
        QVERIFY(!QFileInfo::exists(previous));
        QVERIFY(!QFileInfo::exists(incomingBundlePath(target)));
        if (swappedIn)
            QCOMPARE(readJSON(blockedRecordPath()),
                     QJsonObject({{QStringLiteral("blocked_version"), QStringLiteral("2.4.5")}}));
        else
            QVERIFY(!QFileInfo::exists(blockedRecordPath()));
        QVERIFY(!QFileInfo::exists(handOverReceiptPath()));
        QCOMPARE(processes.opened, expectedOpens);
    }

private slots:
    void init() {
        home = std::make_unique<TempHome>();
        processes = {};
        processes.pid = 4242;
        staged = stagingArea() + QStringLiteral("/download-1/Tallowbay.app");
        target = home->path() + QStringLiteral("/Applications/Tallowbay.app");
        previous = home->path() + QStringLiteral("/Applications/.Tallowbay-previous.app");
        const QString id = builtConstants().bundleIdentifier;
        makeBundle(staged, id, QStringLiteral("<string>2.4.5</string>"), {}, QStringLiteral("new"));
        makeBundle(target, id, QStringLiteral("<string>2.4.4</string>"), {}, QStringLiteral("old"));
        QVERIFY(QDir().mkpath(sessionDirectory()));
    }
    void cleanup() { home.reset(); }

    void parsesProcessIds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("value");
        QTest::newRow("plus sign") << "+123" << true << 123;
        QTest::newRow("minus sign") << "-5" << true << -5;
        QTest::newRow("largest") << "2147483647" << true << 2147483647;
        QTest::newRow("smallest") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("one beyond") << "2147483648" << false << 0;
        QTest::newRow("one below") << "-2147483649" << false << 0;
        QTest::newRow("letter") << "12a4" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("blank around") << " 12" << false << 0;
    }
    void parsesProcessIds() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(int, value);
        const auto pid = parseProcessId(text);
        QCOMPARE(pid.has_value(), accepted);
        if (accepted)
            QCOMPARE(*pid, value);
    }

    void resolvesDotSegmentsBeforeTheStagingTest() {
        // ".." is resolved first, so it cannot lead out of the staging area.
        const QString inside =
            stagingArea() + QStringLiteral("/other/../download-1/./Tallowbay.app");
        const UpdateRequest request =
            validateRequest({updaterCopyPath(), QStringLiteral("--apply-update"), inside,
                             target + QStringLiteral("/"), QStringLiteral("+77"), nonce},
                            builtConstants().bundleIdentifier);
        QCOMPARE(request.staged, staged);
        QCOMPARE(request.target, target);
        QCOMPARE(request.pid, 77);
        QCOMPARE(request.version, QStringLiteral("2.4.5"));

        const QString outside = stagingArea() + QStringLiteral("/../Elsewhere/Tallowbay.app");
        makeBundle(supportDirectory() + QStringLiteral("/Elsewhere/Tallowbay.app"),
                   builtConstants().bundleIdentifier, QStringLiteral("<string>2.4.5</string>"), {},
                   QStringLiteral("new"));
        QVERIFY_THROWS_EXCEPTION(
            UpdateError, validateRequest({updaterCopyPath(), QStringLiteral("--apply-update"),
                                          outside, target, QStringLiteral("1"), nonce},
                                         builtConstants().bundleIdentifier));

        // Symbolic links are not resolved: a link inside the staging area stays inside.
        QVERIFY(QFile::link(stagingArea() + QStringLiteral("/download-1"),
                            stagingArea() + QStringLiteral("/linked")));
        const UpdateRequest linked =
            validateRequest({updaterCopyPath(), QStringLiteral("--apply-update"),
                             stagingArea() + QStringLiteral("/linked/Tallowbay.app"), target,
                             QStringLiteral("1"), nonce},
                            builtConstants().bundleIdentifier);
        QCOMPARE(linked.staged, stagingArea() + QStringLiteral("/linked/Tallowbay.app"));
    }

    void installsWhenTheNewAgentConfirms() {
        // The old agent answers for two rounds; the new one confirms in the third round of
        // probation. A stale ready receipt and an old previous bundle are cleared on the way.
        processes.alive = {1234};
        makeBundle(previous, builtConstants().bundleIdentifier,
                   QStringLiteral("<string>2.4.3</string>"), {}, QStringLiteral("older"));
        atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
        QJsonObject receiptAtOpen;
        bool readyAtOpen = true;
        processes.onOpen = [&](const QString&) {
            receiptAtOpen = readJSON(handOverReceiptPath());
            readyAtOpen = QFileInfo::exists(readyReceiptPath());
        };
        processes.onSleep = [this] {
            if (processes.sleeps == 2)
                processes.alive.clear();
            if (processes.sleeps == 5)
                atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
        };

        QCOMPARE(apply(), 0);
        QCOMPARE(processes.sleeps, 5);
        QCOMPARE(processes.opened, QStringList{target});
        QCOMPARE(receiptAtOpen,
                 QJsonObject({{QStringLiteral("nonce"), nonce},
                              {QStringLiteral("target"), target},
                              {QStringLiteral("version"), QStringLiteral("2.4.5")}}));
        QVERIFY(!readyAtOpen);
        QCOMPARE(behaviourOf(target), QStringLiteral("new"));
        QCOMPARE(behaviourOf(previous), QStringLiteral("old"));
        QVERIFY(!QFileInfo::exists(staged));
        QVERIFY(!QFileInfo::exists(handOverReceiptPath()));
        QCOMPARE(readJSON(readyReceiptPath()).value(QStringLiteral("nonce")).toString(), nonce);
        QVERIFY(!QFileInfo::exists(blockedRecordPath()));
        QVERIFY(!QFileInfo::exists(drainFilePath()));
        QVERIFY(processes.terminated.isEmpty());
    }

    // Another process holding the watch lock (an updater still running, a stopped one, a
    // stray descriptor) is waited for within the rounds that wait for the old agent, and no
    // longer: then the update goes on without the lock.
    void waitsForTheWatchLockNoLongerThanForTheOldAgent_data() {
        QTest::addColumn<int>("releasedAfter"); // sleeps; 0: never
        QTest::addColumn<int>("roundsBeforeTheSwap");
        QTest::addColumn<bool>("locked");
        QTest::newRow("released after three rounds") << 3 << 3 << true;
        QTest::newRow("held for good") << 0 << 60 << false;
    }
    void waitsForTheWatchLockNoLongerThanForTheOldAgent() {
        QFETCH(int, releasedAfter);
        QFETCH(int, roundsBeforeTheSwap);
        QFETCH(bool, locked);
        processes.heldElsewhere = {updateWatchLockPath()};
        processes.onSleep = [&] {
            if (processes.sleeps == releasedAfter)
                processes.heldElsewhere.clear();
            if (processes.sleeps == roundsBeforeTheSwap + 1) // the first probation round
                atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
        };

        QCOMPARE(apply(), 0);
        QCOMPARE(processes.sleeps, roundsBeforeTheSwap + 1);
        QCOMPARE(processes.locks.contains(updateWatchLockPath()), locked);
        QCOMPARE(behaviourOf(target), QStringLiteral("new"));
    }

    void rollsBackWithoutAMatchingReceipt_data() {
        QTest::addColumn<QByteArray>("answer"); // written to update-ready.json early on
        QTest::newRow("another nonce")
            << QByteArray(R"({"nonce":"0D3C1F9A-0000-0000-0000-000000000000"})");
        QTest::newRow("nonce in lower case")
            << nonce.toLower().prepend(R"({"nonce":")").append(R"("})").toUtf8();
        QTest::newRow("number as nonce") << QByteArray(R"({"nonce":42})");
        QTest::newRow("nonce in an array") << ("[{\"nonce\":\"" + nonce.toUtf8() + "\"}]");
        QTest::newRow("no receipt") << QByteArray();
    }
    void rollsBackWithoutAMatchingReceipt() {
        QFETCH(QByteArray, answer);
        processes.copies = {501, 4242, 502}; // 4242 is the updater itself
        processes.onSleep = [&] {
            if (processes.sleeps == 1 && !answer.isEmpty())
                writeFile(readyReceiptPath(), answer);
        };

        QCOMPARE(apply(), 1);
        // 120 probation rounds, then the 2-second pause before the rollback.
        QCOMPARE(processes.sleeps, 121);
        QCOMPARE(processes.slept, 122.0);
        QCOMPARE(processes.terminated, (QList<qint64>{501, 502}));
        QVERIFY(QFileInfo(drainFilePath()).isFile());
        QCOMPARE(QFileInfo(drainFilePath()).size(), 0);
        verifyRolledBack({target, target});
        QVERIFY(!QFileInfo::exists(staged));
    }

    void givesUpOnAnOldAgentThatNeverEnds() {
        processes.alive = {1234};
        const auto before = treeSnapshot(home->path());

        QCOMPARE(apply(), 1);
        QCOMPARE(processes.sleeps, 60);
        QCOMPARE(processes.opened, QStringList{target}); // the old bundle, still in place
        QCOMPARE(treeSnapshot(home->path()), before);    // no receipt, nothing moved
    }

    void rollsBackWhenTheNewBundleCannotBeOpened() {
        processes.copies = {501};
        processes.onOpen = [this](const QString&) {
            if (processes.opened.size() == 1)
                throw PlatformError("cannot launch");
        };
        // Staging kept the new version's archive, as the reference of its deltas.
        Release staging;
        staging.version = QStringLiteral("2.4.5");
        staging.sha256 = QString(64, QLatin1Char('e'));
        staging.size = 3;
        writeFile(stagingArea() + QStringLiteral("/release.zip"), "zip");
        QVERIFY(keepRunningArchive(stagingArea(), staging,
                                   stagingArea() + QStringLiteral("/release.zip")));
        QCOMPARE(apply(), 1);
        QCOMPARE(processes.sleeps, 1); // only the pause: no probation rounds
        QCOMPARE(processes.terminated, QList<qint64>{501});
        verifyRolledBack({target, target});
        // The version rolled back is no reference for deltas.
        QVERIFY(!findRunningArchive(stagingArea()));
        QVERIFY(!QFileInfo::exists(stagingArea() + '/' + runningArchiveRecordName(staging)));
    }

    void keepsTheOldBundleWhenTheHandOverReceiptCannotBeWritten() {
        // A non-empty directory where the receipt belongs cannot be replaced.
        writeFile(handOverReceiptPath() + QStringLiteral("/occupied"), "x");
        QCOMPARE(apply(), 1);
        QCOMPARE(behaviourOf(target), QStringLiteral("old"));
        // The new version never ran: nothing is blocked.
        QVERIFY(!QFileInfo::exists(blockedRecordPath()));
        QCOMPARE(processes.opened, QStringList{target}); // the reopen only; the new one never ran
        // The receipt comes before the swap: the old bundle never left, so there is no new
        // agent to stop and no pause.
        QCOMPARE(processes.sleeps, 0);
        QVERIFY(!QFileInfo::exists(previous));
        QVERIFY(!QFileInfo::exists(incomingBundlePath(target)));
    }

    void blocksNothingWhenTheTargetIsMissing() {
        QVERIFY(QDir(target).removeRecursively());
        QCOMPARE(apply(), 1);
        QVERIFY(!QFileInfo::exists(blockedRecordPath()));
        QCOMPARE(behaviourOf(staged), QStringLiteral("new")); // untouched
        QVERIFY(processes.opened.isEmpty());                  // nothing at the target to reopen
        QVERIFY(!QFileInfo::exists(handOverReceiptPath()));
    }

    void putsBackABundleCutOffByAnEarlierSwap() {
        // An earlier swap back was cut short between its renames: nothing at the target, the
        // old bundle (whole, with its executable) under the previous bundle's name.
        QVERIFY(QDir(target).removeRecursively());
        makeBundle(previous, builtConstants().bundleIdentifier,
                   QStringLiteral("<string>2.4.4</string>"), QStringLiteral("/bin/true"),
                   QStringLiteral("old"));
        processes.onSleep = [this] {
            atomicJSON(QJsonObject{{QStringLiteral("nonce"), nonce}}, readyReceiptPath());
        };
        QCOMPARE(apply(), 0);
        QCOMPARE(behaviourOf(target), QStringLiteral("new"));
        QCOMPARE(behaviourOf(previous), QStringLiteral("old"));
    }

    void restoresTheTargetWhenTheStagedBundleCannotBeMoved() {
        // The staged bundle disappears while the updater waits for the old agent.
        processes.alive = {1234};
        processes.onSleep = [this] {
            QDir(staged).removeRecursively();
            processes.alive.clear();
        };
        QCOMPARE(apply(), 1);
        verifyRolledBack({target}, false);
    }

    void reopensNothingWhenTheRestoreFails() {
        processes.onOpen = [this](const QString&) {
            if (processes.opened.size() == 1) {
                QDir(previous).removeRecursively();
                throw UpdateError(UpdateError::invalidApp);
            }
        };
        QCOMPARE(apply(), 1);
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(readJSON(blockedRecordPath()).value(QStringLiteral("blocked_version")).toString(),
                 QStringLiteral("2.4.5"));
        QCOMPARE(processes.opened, QStringList{target}); // the new bundle's open only
    }

    void replaceAppThrowsTheRestoreErrorOverTheOriginalOne() {
        bool sawPlatformError = false;
        try {
            replaceApp(staged, target, [this] {
                QDir(previous).removeRecursively();
                throw UpdateError(UpdateError::unavailable);
            });
        } catch (const PlatformError&) {
            sawPlatformError = true;
        }
        QVERIFY(sawPlatformError);

        // With the previous bundle intact, the original error comes back.
        init();
        QVERIFY_THROWS_EXCEPTION(UpdateError, replaceApp(staged, target, [] {
                                     throw UpdateError(UpdateError::unavailable);
                                 }));
        QCOMPARE(behaviourOf(target), QStringLiteral("old"));
    }
};

QTEST_GUILESS_MAIN(UpdaterLogicTest)
#include "test_updater_logic.moc"
