// The status item or, where the desktop has no tray, the status window: the wait for a tray
// host after launch, what the window carries, and what an activation by a later copy shows.
#include "core/status_menu.h"
#include "core/status_window.h"
#include "support/agent_harness.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace tallowbay;
using tallowbay::test::AgentHarness;

namespace {

// The agent's status menu and the first look for a tray host, as at launch.
void launch(AgentHarness& h) {
    buildStatusMenu(*h.agent, false);
    h.agent->trayWaitStartedAt = h.clock.now();
    h.agent->watchTray();
}

bool windowShown(const AgentHarness& h) {
    return h.agent->statusWindow && h.agent->statusWindow->isVisible();
}

// The agent in the given presence: a tray host from the start, none after the wait, or still
// waiting a few seconds in.
void reach(AgentHarness& h, TrayPresence presence) {
    h.desktop.trayHost = presence == TrayPresence::statusItem;
    launch(h);
    h.clock.advance(presence == TrayPresence::statusWindow ? trayWaitSeconds : 5);
    h.agent->watchTray();
    QCOMPARE(h.agent->trayPresence, presence);
}

} // namespace

class StatusWindowTest : public QObject {
    Q_OBJECT

private slots:
    // One look a second, as the tray timer asks, over the first minute after launch; a tray
    // host comes at hostAt seconds (never when negative).
    void presenceOverTheFirstMinute_data() {
        QTest::addColumn<int>("hostAt");
        QTest::addColumn<int>("itemAt");   // -1: no status item within the minute
        QTest::addColumn<int>("windowAt"); // -1: no status window
        QTest::newRow("tray host at launch") << 0 << 0 << -1;
        QTest::newRow("tray host comes within the wait") << 12 << 12 << -1;
        QTest::newRow("tray host comes in the wait's last second") << 29 << 29 << -1;
        QTest::newRow("no tray host") << -1 << -1 << 30;
        QTest::newRow("tray host comes after the window") << 45 << 45 << 30;
    }
    void presenceOverTheFirstMinute() {
        QFETCH(int, hostAt);
        QFETCH(int, itemAt);
        QFETCH(int, windowAt);
        AgentHarness h;
        h.desktop.trayHost = hostAt == 0;
        launch(h);
        int itemSeen = h.agent->item ? 0 : -1;
        int windowSeen = -1;
        for (int second = 1; second <= 60; ++second) {
            h.clock.advance(1);
            h.desktop.trayHost = hostAt >= 0 && second >= hostAt;
            h.agent->watchTray();
            if (itemSeen < 0 && h.agent->item)
                itemSeen = second;
            if (windowSeen < 0 && windowShown(h))
                windowSeen = second;
        }
        QCOMPARE(itemSeen, itemAt);
        QCOMPARE(windowSeen, windowAt);
        if (itemAt >= 0) {
            QCOMPARE(h.agent->item->contextMenu(), h.agent->statusMenu);
            QVERIFY(h.agent->item->isVisible());
            // Once the item shows, nobody looks for a tray host any more.
            QVERIFY(!h.agent->trayTimer || !h.agent->trayTimer->isActive());
        } else {
            // No tray host: the agent keeps looking, more slowly after the wait.
            QVERIFY(h.agent->trayTimer->isActive());
            QCOMPARE(h.agent->trayTimer->interval(), trayLookAfterWaitMilliseconds);
        }
        // A window that showed stays when the tray host comes later.
        QCOMPARE(windowShown(h), windowAt >= 0);
    }

    void theWaitLooksEverySecond() {
        AgentHarness h;
        h.desktop.trayHost = false;
        launch(h);
        QVERIFY(h.agent->trayTimer->isActive());
        QCOMPARE(h.agent->trayTimer->interval(), trayLookWhileWaitingMilliseconds);
        QVERIFY(!h.agent->item);
        QVERIFY(!h.agent->statusWindow);
    }

    // A later launch of the application: without a tray the status window comes (back) to the
    // front; with one, the open windows are raised and a closed status window stays closed.
    void activation_data() {
        QTest::addColumn<int>("presence");
        QTest::addColumn<bool>("closedBefore");
        QTest::addColumn<bool>("windowAfter");
        const int waiting = int(TrayPresence::waiting);
        const int window = int(TrayPresence::statusWindow);
        const int item = int(TrayPresence::statusItem);
        QTest::newRow("no tray, window closed") << window << true << true;
        QTest::newRow("no tray, window open") << window << false << true;
        QTest::newRow("still waiting for a tray") << waiting << false << true;
        QTest::newRow("tray") << item << false << false;
    }
    void activation() {
        QFETCH(int, presence);
        QFETCH(bool, closedBefore);
        QFETCH(bool, windowAfter);
        AgentHarness h;
        reach(h, TrayPresence(presence));
        if (closedBefore) {
            QVERIFY(windowShown(h));
            QVERIFY(h.agent->statusWindow->close());
            QVERIFY(!windowShown(h));
        }
        h.agent->applicationActivated();
        QCOMPARE(h.desktop.raiseRequests, 1);
        QCOMPARE(windowShown(h), windowAfter);
        if (windowAfter)
            QVERIFY(QTest::qWaitForWindowActive(h.agent->statusWindow));
        // The agent is still there: closing never quits.
        QVERIFY(!h.agent->quitWhenDrained);
        QCOMPARE(h.desktop.terminateRequests, 0);
    }

    // The window carries the menu's entries in its order, with the same texts, enabled states,
    // key equivalents and check mark, and follows them when they change.
    void windowCarriesTheMenu() {
        AgentHarness h;
        reach(h, TrayPresence::statusWindow);
        StatusWindow* window = h.agent->statusWindow;
        QCOMPARE(window->windowTitle(), QStringLiteral("Tallowbay"));

        // Row by row, top to bottom, the menu's entries (a rule for each separator).
        QList<QWidget*> rows;
        for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!child->objectName().endsWith(QLatin1String("Keys")))
                rows.append(child);
        std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        const QList<QAction*> entries = h.agent->statusMenu->actions();
        window->adjustSize();
        QCOMPARE(rows.size(), entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QAction* entry = entries[i];
            QWidget* row = rows[i];
            const QString where = QString::number(i) + QLatin1Char(' ') + entry->objectName();
            if (entry->isSeparator()) {
                QVERIFY2(row->objectName().isEmpty(), qPrintable(where));
                continue;
            }
            QCOMPARE(row->objectName(), entry->objectName());
            QCOMPARE(row->isEnabled(), i < 3 || entry->isEnabled());
            if (i < 3) {
                QCOMPARE(qobject_cast<QLabel*>(row)->text(), entry->text());
                continue;
            }
            auto* button = qobject_cast<QAbstractButton*>(row);
            QVERIFY2(button, qPrintable(where));
            QCOMPARE(button->text(), entry->text());
            QCOMPARE(qobject_cast<QCheckBox*>(row) != nullptr, entry->isCheckable());
            auto* keys = window->findChild<QLabel*>(entry->objectName() + QStringLiteral("Keys"));
            QVERIFY2(keys, qPrintable(where));
            QCOMPARE(keys->text(), entry->shortcut().toString(QKeySequence::NativeText));
        }
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("settingsActionKeys"))->text(),
                 QStringLiteral("Ctrl+,"));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("quitActionKeys"))->text(),
                 QStringLiteral("Ctrl+Q"));

        // The lines and states follow the menu's actions.
        h.agent->statusLine->setText(QStringLiteral("采集运行中 · 任务运行中"));
        h.agent->updateLine->setText(QStringLiteral("更新：已是最新"));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("statusLine"))->text(),
                 QStringLiteral("采集运行中 · 任务运行中"));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("updateLine"))->text(),
                 QStringLiteral("更新：已是最新"));
        h.find("checkNowAction")->setEnabled(false);
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("checkNowAction"))->isEnabled());
    }

    // Choosing in the window does what choosing in the menu does.
    void windowEntriesRunTheirOperations() {
        AgentHarness h;
        reach(h, TrayPresence::statusWindow);
        StatusWindow* window = h.agent->statusWindow;
        window->findChild<QPushButton*>(QStringLiteral("openWebsiteAction"))->click();
        QCOMPARE(h.desktop.openedUrls.size(), 1);

        // The login check box: the mark shows the outcome, not the click.
        auto* login = window->findChild<QCheckBox*>(QStringLiteral("toggleLoginAction"));
        login->click();
        QCOMPARE(h.desktop.registerCalls, 1);
        QVERIFY(login->isChecked());
        QVERIFY(h.find("toggleLoginAction")->isChecked());
        h.desktop.loginCallsFail = true;
        login->click();
        QCOMPARE(h.desktop.unregisterCalls, 1);
        QCOMPARE(h.desktop.alerts.size(), 1);
        QVERIFY(login->isChecked());
        QVERIFY(h.find("toggleLoginAction")->isChecked());

        window->findChild<QPushButton*>(QStringLiteral("quitAction"))->click();
        QVERIFY(h.agent->quitWhenDrained);
        QCOMPARE(h.desktop.terminateRequests, 1);
    }

    void keyEquivalentsFireInTheWindow_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Ctrl+,") << int(Qt::Key_Comma);
        QTest::newRow("Ctrl+Q") << int(Qt::Key_Q);
    }
    void keyEquivalentsFireInTheWindow() {
        QFETCH(int, key);
        AgentHarness h;
        reach(h, TrayPresence::statusWindow);
        QVERIFY(QTest::qWaitForWindowActive(h.agent->statusWindow));
        QSignalSpy settingsChosen(h.find("settingsAction"), &QAction::triggered);
        QSignalSpy quitChosen(h.find("quitAction"), &QAction::triggered);
        QTest::keyClick(h.agent->statusWindow, Qt::Key(key), Qt::ControlModifier);
        QCOMPARE(settingsChosen.size(), key == Qt::Key_Comma ? 1 : 0);
        QCOMPARE(quitChosen.size(), key == Qt::Key_Q ? 1 : 0);
    }
};

QTEST_MAIN(StatusWindowTest)
#include "test_status_window.moc"
