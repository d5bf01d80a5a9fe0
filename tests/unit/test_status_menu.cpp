// The status menu: entries, order, states, key equivalents and what each entry does.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/status_menu.h"
#include "settings/settings_window.h"
#include "support/agent_harness.h"
#include "support/fake_downloads.h"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <algorithm>

using namespace tallowbay;
using tallowbay::test::AgentHarness;
using tallowbay::test::FakeDownloads;

class StatusMenuTest : public QObject {
    Q_OBJECT

    static QMenu* build(AgentHarness& h, bool loginEnabled = false) {
        createStatusItem(*h.agent);
        return buildStatusMenu(*h.agent, loginEnabled);
    }

private slots:
    // The icon at every size a tray may ask for: exact sizes, sizes between the images and
    // beyond the largest; each drawn from our artwork at the size asked, or at the largest
    // (128 pixels) when more is asked.
    void iconAtEverySize_data() {
        QTest::addColumn<int>("size");
        for (int size : {16, 22, 30, 44, 64, 128, 200})
            QTest::addRow("%d", size) << size;
    }
    void iconAtEverySize() {
        QFETCH(int, size);
        const QImage icon = statusItemIcon().pixmap(size, size).toImage();
        size = std::min(size, 128);
        QCOMPARE(icon.size(), QSize(size, size));
        QCOMPARE(icon.pixelColor(size / 2, size / 2).alpha(), 0);        // the centre cell
        QCOMPARE(icon.pixelColor(size / 2, size * 5 / 64).alpha(), 255); // the disc's rim
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);                      // outside the disc
    }

    void entriesInOrder() {
        AgentHarness h;
        QMenu* menu = build(h);
        QCOMPARE(h.agent->item->contextMenu(), menu);
        QVERIFY(h.agent->item->toolTip() == QStringLiteral("Tallowbay"));
        // Our own artwork, loaded and drawn: an opaque disc with hexagonal cells cut out.
        const QImage icon = h.agent->item->icon().pixmap(64, 64).toImage();
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(32, 5).alpha(), 255); // the disc's rim
        QCOMPARE(icon.pixelColor(32, 32).alpha(), 0);  // the centre cell
        QCOMPARE(icon.pixelColor(1, 1).alpha(), 0);    // outside the disc

        struct Entry {
            const char* name; // empty for a separator
            QString title;
            bool enabled;
            QKeySequence keys;
        };
        const QList<Entry> expected = {
            {"versionLine", QStringLiteral("Tallowbay · 2.4.4"), false, {}},
            {"statusLine", QStringLiteral("启动中…"), false, {}},
            {"updateLine", QStringLiteral("更新：等待检查"), false, {}},
            {"", {}, false, {}},
            {"openWebsiteAction", QStringLiteral("打开网页后台"), true, {}},
            {"settingsAction", QStringLiteral("设置…"), true,
             QKeySequence(Qt::CTRL | Qt::Key_Comma)},
            {"checkNowAction", QStringLiteral("立即检查更新"), true, {}},
            {"importConfigAction", QStringLiteral("导入旧采集配置…"), true, {}},
            {"openLogsAction", QStringLiteral("打开日志文件夹"), true, {}},
            {"toggleLoginAction", QStringLiteral("登录 Mac 时启动"), true, {}},
            {"", {}, false, {}},
            {"quitAction", QStringLiteral("退出（等待当前任务结束）"), true,
             QKeySequence(Qt::CTRL | Qt::Key_Q)},
        };
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), expected.size());
        for (qsizetype i = 0; i < actions.size(); ++i) {
            const Entry& e = expected[i];
            QAction* a = actions[i];
            if (!*e.name) {
                QVERIFY2(a->isSeparator(), qPrintable(QString::number(i)));
                continue;
            }
            QCOMPARE(a->objectName(), QLatin1String(e.name));
            QCOMPARE(a->text(), e.title);
            QCOMPARE(a->isEnabled(), e.enabled);
            QCOMPARE(a->shortcut(), e.keys);
            QCOMPARE(a->isCheckable(), a->objectName() == QLatin1String("toggleLoginAction"));
        }
        QCOMPARE(actions[1], h.agent->statusLine);
        QCOMPARE(actions[2], h.agent->updateLine);
        // U+00B7 between name and version, and the version compiled into the build.
        QCOMPARE(actions[0]->text(),
                 QStringLiteral("Tallowbay \u00B7 ") + builtConstants().version);
    }

    void loginCheckMarkFollowsTheStatusGiven() {
        for (const bool enabled : {false, true}) {
            AgentHarness h;
            build(h, enabled);
            QCOMPARE(h.find("toggleLoginAction")->isChecked(), enabled);
        }
    }

    // What choosing each entry does, through the action as the menu would trigger it.
    void entriesRunTheirOperations() {
        // The update channel is a fake whose answer waits: the check stays in flight.
        auto channel = std::make_unique<FakeDownloads>(builtConstants());
        FakeDownloads* fake = channel.get();
        fake->close();
        AgentHarness h(std::move(channel));
        build(h);
        h.find("openWebsiteAction")->trigger();
        h.find("openLogsAction")->trigger();
        QCOMPARE(h.desktop.openedUrls, (QList<QUrl>{QUrl(builtConstants().website),
                                                    QUrl::fromLocalFile(supportDirectory())}));

        // A check starts at once and says so.
        h.find("checkNowAction")->trigger();
        QCOMPARE(h.agent->updateLine->text(), QStringLiteral("正在检查更新…"));
        QVERIFY(h.agent->checking);
        QCOMPARE(fake->manifestCalls, 1);
        fake->open();
        QTRY_VERIFY(!h.agent->checking);

        // The import opens its file dialog (cancelled here, so nothing else happens).
        h.find("importConfigAction")->trigger();
        QCOMPARE(h.desktop.fileDialogs.size(), 1);
        QVERIFY(h.desktop.alerts.isEmpty());

        h.find("settingsAction")->trigger();
        QVERIFY(h.agent->window);
        QVERIFY(h.agent->window->isVisible());
        QCOMPARE(h.agent->window->windowTitle(), QStringLiteral("Tallowbay · 语音与工具设置"));
        QCOMPARE(h.agent->window->size(), QSize(560, 760));
        QCOMPARE(h.agent->window->minimumSize(), h.agent->window->maximumSize());
        // Closing hides; choosing again shows the same window.
        QWidget* first = h.agent->window;
        first->close();
        QVERIFY(!first->isVisible());
        h.find("settingsAction")->trigger();
        QCOMPARE(h.agent->window.data(), first);
        QVERIFY(first->isVisible());

        QCOMPARE(h.desktop.terminateRequests, 0);
        h.find("quitAction")->trigger();
        QVERIFY(h.agent->quitWhenDrained);
        QVERIFY(h.agent->draining);
        // No service runs: the quit's own supervision step asks to terminate.
        QCOMPARE(h.desktop.terminateRequests, 1);
    }

    // Key equivalents of a tray menu must work on Linux too: whenever a window of the
    // agent has the keyboard (the settings window, or the open menu itself).
    void keyEquivalentsFire_data() {
        QTest::addColumn<bool>("fromOpenMenu");
        QTest::addColumn<int>("key");
        QTest::newRow("Ctrl+, in the settings window") << false << int(Qt::Key_Comma);
        QTest::newRow("Ctrl+Q in the settings window") << false << int(Qt::Key_Q);
        QTest::newRow("Ctrl+, in the open menu") << true << int(Qt::Key_Comma);
        QTest::newRow("Ctrl+Q in the open menu") << true << int(Qt::Key_Q);
    }
    void keyEquivalentsFire() {
        QFETCH(bool, fromOpenMenu);
        QFETCH(int, key);
        AgentHarness h;
        QMenu* menu = build(h);

        QWidget* target = nullptr;
        if (fromOpenMenu) {
            menu->popup(QPoint(10, 10));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            target = menu;
        } else {
            h.agent->settings();
            QVERIFY(QTest::qWaitForWindowActive(h.agent->window));
            h.agent->window->hide(); // Ctrl+, must bring it back
            h.agent->window->show();
            QVERIFY(QTest::qWaitForWindowActive(h.agent->window));
            target = h.agent->window;
        }
        QSignalSpy settingsChosen(h.find("settingsAction"), &QAction::triggered);
        QSignalSpy quitChosen(h.find("quitAction"), &QAction::triggered);

        QTest::keyClick(target, Qt::Key(key), Qt::ControlModifier);
        QCOMPARE(settingsChosen.size(), key == Qt::Key_Comma ? 1 : 0);
        QCOMPARE(quitChosen.size(), key == Qt::Key_Q ? 1 : 0);
        if (key == Qt::Key_Comma) {
            QVERIFY(h.agent->window && h.agent->window->isVisible());
        } else {
            QVERIFY(h.agent->quitWhenDrained);
            QCOMPARE(h.desktop.terminateRequests, 1);
        }
    }

    void keyEquivalentHostStaysOffScreen() {
        AgentHarness h;
        build(h);
        QWidget* host = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("shortcutHost"))
                host = w;
        QVERIFY(host);
        QVERIFY(host->isVisible()); // Qt matches shortcuts only through visible widgets
        QVERIFY(host->testAttribute(Qt::WA_DontShowOnScreen));
    }
};

QTEST_MAIN(StatusMenuTest)
#include "test_status_menu.moc"
