// The update check with a fake update channel: its guards, every text of the update line,
// the blocked version, staging, then the drain, the supervision step and the hand-over.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "core/status_menu.h"
#include "support/agent_harness.h"
#include "support/fake_downloads.h"
#include "support/private_mounts.h"
#include "update/kept_download.h"
#include "update/running_archive.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString checkingText = QStringLiteral("正在检查更新…");
const QString unavailableText = QStringLiteral("更新检查暂不可用，将自动重试");
const QString latestText = QStringLiteral("自动更新已开启 · 当前为最新版");
const QString blockedText = QStringLiteral("新版启动失败，已保留当前版本");
const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");

Release releaseOf(const QString& version) {
    Release release;
    release.version = version;
    release.url = builtConstants().website + QStringLiteral("/updates/mac/Tallowbay-") + version +
                  QStringLiteral(".zip");
    release.sha256 = QString(64, QLatin1Char('a'));
    release.size = 1000;
    release.minimum_macos = 13;
    return release;
}

// An agent with its status item and menu, whose update channel is a fake.
struct CheckHarness : AgentHarness {
    CheckHarness() : CheckHarness(new FakeDownloads(builtConstants())) {}
    // channel: the agent takes it over.
    explicit CheckHarness(FakeDownloads* channel)
        : AgentHarness(std::unique_ptr<Downloads>(channel)), fake(channel) {
        makeDirectories(sessionDirectory()); // as the launch leaves it
        createStatusItem(*agent);
        buildStatusMenu(*agent, false);
    }
    QString line() const { return agent->updateLine->text(); }
    void checkAndWait() {
        agent->checkNow();
        QTRY_VERIFY(!agent->checking);
    }

    FakeDownloads* fake = nullptr;
};

} // namespace

class UpdateChecksTest : public QObject {
    Q_OBJECT

private slots:
    // A check in flight, a staged update or any drain: nothing happens, not even on the line.
    void guardsChangeNothing_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("checking") << "checking";
        QTest::newRow("staged") << "staged";
        QTest::newRow("draining") << "draining";
    }
    void guardsChangeNothing() {
        QFETCH(QString, state);
        CheckHarness h;
        h.fake->published = releaseOf(QStringLiteral("2.4.5"));
        if (state == "checking") {
            h.fake->close();
            h.agent->checkNow();
            QCOMPARE(h.fake->manifestCalls, 1);
            h.agent->updateLine->setText(QStringLiteral("marker"));
        } else if (state == "staged") {
            h.agent->staged = QStringLiteral("/somewhere/Tallowbay.app");
            h.agent->updateLine->setText(QStringLiteral("marker"));
        } else {
            h.agent->draining = true;
            h.agent->updateLine->setText(QStringLiteral("marker"));
        }
        h.agent->checkNow();
        QCOMPARE(h.line(), QStringLiteral("marker"));
        QCOMPARE(h.fake->manifestCalls, state == "checking" ? 1 : 0);
        h.fake->open();
        if (state == "checking")
            QTRY_VERIFY(!h.agent->checking);
    }

    // Every outcome short of staging, with the line it leaves and whether it downloaded.
    void outcomes_data() {
        QTest::addColumn<QString>("published"); // empty: the manifest fails
        QTest::addColumn<QByteArray>("blockedRecord");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("stages");
        QTest::newRow("manifest fails") << "" << QByteArray() << unavailableText << 0;
        QTest::newRow("same version")
            << builtConstants().version << QByteArray() << latestText << 0;
        QTest::newRow("older version") << "2.4.3" << QByteArray() << latestText << 0;
        QTest::newRow("not comparable") << "2.4.x" << QByteArray() << latestText << 0;
        QTest::newRow("blocked as text")
            << "2.4.5" << QByteArray(R"({"blocked_version":"2.4.5"})") << blockedText << 0;
        QTest::newRow("another version blocked")
            << "2.4.6" << QByteArray(R"({"blocked_version":"2.4.5"})") << unavailableText << 1;
        QTest::newRow("blocked as a number is no block")
            << "3.0.0" << QByteArray(R"({"blocked_version":3})") << unavailableText << 1;
        QTest::newRow("staging fails") << "2.4.5" << QByteArray() << unavailableText << 1;
    }
    void outcomes() {
        QFETCH(QString, published);
        QFETCH(QByteArray, blockedRecord);
        QFETCH(QString, expected);
        QFETCH(int, stages);
        CheckHarness h;
        if (!published.isEmpty())
            h.fake->published = releaseOf(published);
        if (!blockedRecord.isEmpty())
            writeFile(blockedRecordPath(), blockedRecord);
        h.fake->stageError = std::make_exception_ptr(UpdateError(UpdateError::invalidApp));

        h.agent->checkNow();
        QCOMPARE(h.line(), checkingText);
        QVERIFY(h.agent->checking);
        QTRY_VERIFY(!h.agent->checking);
        QCOMPARE(h.line(), expected);
        QCOMPARE(h.fake->stageCalls, stages);
        QVERIFY(!h.agent->staged);
        QVERIFY(!h.agent->draining);
        QVERIFY(!QFileInfo::exists(drainFilePath()));
    }

    // After a failure the menu item checks again at once.
    void failureThenImmediateRetryFromTheMenu() {
        CheckHarness h;
        h.checkAndWait();
        QCOMPARE(h.line(), unavailableText);
        h.fake->published = releaseOf(builtConstants().version);
        h.find("checkNowAction")->trigger();
        QTRY_VERIFY(!h.agent->checking);
        QCOMPARE(h.fake->manifestCalls, 2);
        QCOMPARE(h.line(), latestText);
    }

    // Staged: the line names the version, a drain starts, and the supervision step that
    // follows at once (no service runs) hands over to the updater.
    void stagedUpdateDrainsAndHandsOver() {
        CheckHarness h;
        const Release release = releaseOf(QStringLiteral("2.4.5"));
        h.fake->published = release;
        h.fake->stagedBundle = stagingArea() + QStringLiteral("/UUID/Tallowbay.app");
        QString lineWhileStaging;
        QString tipWhileStaging;
        QString tipOnceDownloaded;
        h.fake->whileStaging = [&] {
            lineWhileStaging = h.line();
            emit h.fake->progress(42);
            tipWhileStaging = h.agent->item->toolTip();
            // Every byte is in; the unpacking and the self-test show no percentage.
            emit h.fake->progress(100);
            tipOnceDownloaded = h.agent->item->toolTip();
        };
        h.checkAndWait();
        QCOMPARE(lineWhileStaging, QStringLiteral("正在下载 2.4.5…"));
        QCOMPARE(tipWhileStaging, QStringLiteral("Tallowbay · 正在下载 2.4.5… 42%"));
        QCOMPARE(tipOnceDownloaded, QStringLiteral("Tallowbay"));
        QCOMPARE(h.agent->item->toolTip(), QStringLiteral("Tallowbay"));
        QCOMPARE(h.fake->stagedRelease.version, release.version);

        QCOMPARE(h.desktop.alerts, QStringList());
        QCOMPARE(h.agent->staged.value_or(QString()), h.fake->stagedBundle);
        QVERIFY(h.agent->release && h.agent->release->version == release.version);
        QCOMPARE(h.line(), QStringLiteral("2.4.5 已就绪，等待空闲更新"));
        QVERIFY(h.agent->draining);
        QVERIFY(QFileInfo::exists(drainFilePath()));
        QCOMPARE(h.agent->statusLine->text(), drainText);
        // The one supervision step found no service and started the hand-over.
        QCOMPARE(h.processes.launches.size(), 1);
        QCOMPARE(h.processes.launches[0].second.value(0), QStringLiteral("--apply-update"));
        QCOMPARE(h.processes.launches[0].second.value(1), h.fake->stagedBundle);
        QCOMPARE(h.desktop.terminateRequests, 1);
    }

    // A download of 2.4.5 kept from an earlier check stays only while the channel still
    // publishes 2.4.5 and the agent would install it, and, without a manifest, for 24 hours
    // after its last progress.
    void keptDownloadFollowsTheManifest_data() {
        QTest::addColumn<QString>("published"); // empty: the manifest fails
        QTest::addColumn<QByteArray>("blockedRecord");
        QTest::addColumn<double>("hoursSinceProgress");
        QTest::addColumn<bool>("kept");
        QTest::newRow("same release") << "2.4.5" << QByteArray() << 1.0 << true;
        QTest::newRow("a newer release") << "2.4.6" << QByteArray() << 1.0 << false;
        QTest::newRow("the running version") << "2.4.4" << QByteArray() << 1.0 << false;
        QTest::newRow("blocked") << "2.4.5" << QByteArray(R"({"blocked_version":"2.4.5"})") << 1.0
                                 << false;
        QTest::newRow("no manifest, recent") << "" << QByteArray() << 23.0 << true;
        QTest::newRow("no manifest, 25 hours") << "" << QByteArray() << 25.0 << false;
    }
    void keptDownloadFollowsTheManifest() {
        QFETCH(QString, published);
        QFETCH(QByteArray, blockedRecord);
        QFETCH(double, hoursSinceProgress);
        QFETCH(bool, kept);
        CheckHarness h;
        const Release keptRelease = releaseOf(QStringLiteral("2.4.5"));
        const QString part = stagingArea() + '/' + keptDownloadName(keptRelease);
        const QString record = stagingArea() + '/' + keptDownloadRecordName(keptRelease);
        makeDirectories(stagingArea());
        writeFile(part, QByteArray(600, 'z'));
        atomicJSON(keptDownloadRecordObject({keptRelease.version, keptRelease.sha256,
                                             QStringLiteral("\"e1\""), keptRelease.size, 600,
                                             h.clock.now() - hoursSinceProgress * 3600}),
                   record);
        if (!blockedRecord.isEmpty())
            writeFile(blockedRecordPath(), blockedRecord);
        if (!published.isEmpty())
            h.fake->published = releaseOf(published);
        h.checkAndWait();
        QCOMPARE(QFileInfo::exists(part), kept);
        QCOMPARE(QFileInfo::exists(record), kept);
    }

    // The kept archive stays only while it is the running version's; the kept part of an
    // interrupted delta download stays while that archive makes the delta the one to fetch.
    void keptArchiveAndDeltaFollowTheRunningVersion_data() {
        QTest::addColumn<QString>("keptVersion");
        QTest::addColumn<bool>("stays");
        QTest::newRow("the running version's archive") << "2.4.4" << true;
        QTest::newRow("a rolled-back version's archive") << "2.4.5" << false;
        QTest::newRow("an older version's archive") << "2.4.3" << false;
    }
    void keptArchiveAndDeltaFollowTheRunningVersion() {
        QFETCH(QString, keptVersion);
        QFETCH(bool, stays);
        CheckHarness h;
        makeDirectories(stagingArea());
        Release kept = releaseOf(keptVersion);
        kept.sha256 = QString(64, QLatin1Char('b'));
        writeFile(stagingArea() + QStringLiteral("/release.zip"), QByteArray(1000, 'k'));
        QVERIFY(keepRunningArchive(stagingArea(), kept,
                                   stagingArea() + QStringLiteral("/release.zip")));

        Release published = releaseOf(QStringLiteral("2.4.5"));
        published.deltas = {
            {QStringLiteral("2.4.4"), kept.sha256, QString(64, QLatin1Char('c')), 300}};
        const Release delta =
            deltaDownloadOf(published, published.deltas[0], builtConstants().website);
        const QString part = stagingArea() + '/' + keptDownloadName(delta);
        writeFile(part, QByteArray(100, 'z'));
        atomicJSON(keptDownloadRecordObject({delta.version, delta.sha256, QStringLiteral("\"e1\""),
                                             delta.size, 100, h.clock.now()}),
                   stagingArea() + '/' + keptDownloadRecordName(delta));
        h.fake->published = published;
        h.checkAndWait();
        QCOMPARE(h.fake->stageCalls, 1);
        QCOMPARE(findRunningArchive(stagingArea()).has_value(), stays);
        QCOMPARE(QFileInfo::exists(part), stays);
    }

    // A phased release: the timed check takes it only from this machine's turn on (since +
    // draw × days), and shows the running version as the latest until then; the check from the
    // menu takes it at once. The draw is read, or made, by a timed check of a phased release
    // alone.
    void phasedRelease_data() {
        QTest::addColumn<bool>("timed");
        QTest::addColumn<double>("sinceDays"); // relative to now; NaN: not phased
        QTest::addColumn<int>("days");
        QTest::addColumn<double>("draw"); // kept before the check; -1: none
        QTest::addColumn<bool>("stages");
        const double unphased = qQNaN();
        QTest::newRow("timed, since tomorrow") << true << 1.0 << 7 << 0.0 << false;
        QTest::newRow("timed, since tomorrow, no draw yet") << true << 1.0 << 7 << -1.0 << false;
        QTest::newRow("timed, eight days into seven") << true << -8.0 << 7 << 0.99 << true;
        QTest::newRow("timed, before this machine's turn") << true << -3.0 << 7 << 0.5 << false;
        QTest::newRow("timed, at this machine's turn") << true << -3.5 << 7 << 0.5 << true;
        QTest::newRow("timed, not phased") << true << unphased << 0 << -1.0 << true;
        QTest::newRow("menu, since tomorrow") << false << 1.0 << 7 << 0.99 << true;
        QTest::newRow("menu, since tomorrow, no draw yet") << false << 1.0 << 7 << -1.0 << true;
    }
    void phasedRelease() {
        QFETCH(bool, timed);
        QFETCH(double, sinceDays);
        QFETCH(int, days);
        QFETCH(double, draw);
        QFETCH(bool, stages);
        CheckHarness h;
        Release release = releaseOf(QStringLiteral("2.4.5"));
        if (!qIsNaN(sinceDays))
            release.phased = Phase{h.clock.now() + sinceDays * 86'400, days};
        h.fake->published = release;
        h.fake->stageError = std::make_exception_ptr(UpdateError(UpdateError::invalidApp));
        const QString drawFile = supportDirectory() + QStringLiteral("/rollout.json");
        if (draw >= 0)
            atomicJSON({{"draw", draw}}, drawFile);

        if (timed)
            h.agent->checkOnSchedule();
        else
            h.find("checkNowAction")->trigger();
        QCOMPARE(h.line(), checkingText);
        QTRY_VERIFY(!h.agent->checking);
        QCOMPARE(h.fake->stageCalls, stages ? 1 : 0);
        QCOMPARE(h.line(), stages ? unavailableText : latestText);
        QVERIFY(!h.agent->draining);
        const bool drawn = timed && release.phased;
        QCOMPARE(QFileInfo::exists(drawFile), draw >= 0 || drawn);
        if (draw >= 0)
            QCOMPARE(readJSON(drawFile), (QJsonObject{{"draw", draw}}));
    }

    // An agent whose bundle lies in a folder it cannot write asks to be moved and downloads
    // nothing (a read-only mount stops root too).
    void unwritableBundleFolderDownloadsNothing() {
        if (const QString why = enterPrivateMountNamespace(); !why.isEmpty())
            QSKIP(qPrintable(why));
        AgentHarness h;
        const QString applications = h.home.path() + QStringLiteral("/Applications");
        QVERIFY(QDir().mkpath(applications + QStringLiteral("/Tallowbay.app")));
        if (const QString why = mountReadOnly(applications); !why.isEmpty())
            QSKIP(qPrintable(why));
        ScopedMount mount(applications);
        auto channel = std::make_unique<FakeDownloads>(builtConstants());
        FakeDownloads* fake = channel.get();
        AppDelegate agent(Platform{h.clock, h.secrets, h.desktop, h.processes}, builtConstants(),
                          applications + QStringLiteral("/Tallowbay.app"), std::move(channel));
        fake->published = releaseOf(QStringLiteral("2.4.5"));
        agent.checkNow();
        QTRY_VERIFY(!agent.checking);
        QCOMPARE(agent.updateLine->text(), QStringLiteral("请先将 App 移至 ~/Applications 再更新"));
        QCOMPARE(fake->stageCalls, 0);
        QVERIFY(!agent.draining);
    }
};

QTEST_MAIN(UpdateChecksTest)
#include "test_update_checks.moc"
