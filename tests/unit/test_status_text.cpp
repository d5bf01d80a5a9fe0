/*
 * Checks the pure functions that turn service observations into the status line's wording and into
 * a health verdict. Each slot runs once per row of its `_data` partner, and the columns must be
 * fetched under the same names and types. The time is passed in as a fixed value, so ages are
 * exact and no row depends on the real clock. Several rows sit on either side of the 45-second age
 * limit that the state wording and the health verdict share.
 */
#include "core/status_text.h"

#include <QJsonObject>
#include <QtTest>

using namespace tallowbay;

namespace {
// Near 1.8e9 a double resolves well under a microsecond, so `now - 44.9` and `now - 45.0` stay
// distinct on either side of the limit.
constexpr double now = 1'800'000'000.0;
}

class StatusTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serviceState_data() {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<QString>("state");

        const QJsonObject fresh{{"at", now - 44.9}};
        // The status is fresh and busy and the process runs, so only the missing configuration can
        // produce this state.
        QTest::newRow("not configured beats everything")
            << false << true << QJsonObject{{"at", now}, {"busy", true}} << "未配置";
        QTest::newRow("configured, no process") << true << false << fresh << "等待重连";
        QTest::newRow("no status file yet") << true << true << QJsonObject() << "连接中";
        // A time held as a string counts as no time at all; it is not converted.
        QTest::newRow("at is text")
            << true << true << QJsonObject{{"at", QString::number(now)}} << "连接中";
        // The limit is exclusive: an age of exactly 45.0 s is already stale.
        QTest::newRow("stale at 45.0 s")
            << true << true << QJsonObject{{"at", now - 45.0}} << "连接中";
        // Staleness outranks busy, so an old file cannot keep claiming a running task.
        QTest::newRow("stale and busy")
            << true << true << QJsonObject{{"at", now - 45.0}, {"busy", true}} << "连接中";
        QTest::newRow("fresh at 44.9 s") << true << true << fresh << "运行中";
        QTest::newRow("fresh and busy")
            << true << true << QJsonObject{{"at", now - 44.9}, {"busy", true}} << "执行中";
        QTest::newRow("busy false")
            << true << true << QJsonObject{{"at", now - 1}, {"busy", false}} << "运行中";
        // Only a JSON boolean true means busy; the string here and the 1 in the next row do not.
        QTest::newRow("busy is the text true")
            << true << true << QJsonObject{{"at", now - 1}, {"busy", "true"}} << "运行中";
        QTest::newRow("busy is 1")
            << true << true << QJsonObject{{"at", now - 1}, {"busy", 1}} << "运行中";
        QTest::newRow("at is an integer")
            << true << true << QJsonObject{{"at", qint64(now) - 10}} << "运行中";
        // The age is -60 s, which is below 45, so a future time counts as fresh.
        QTest::newRow("at ahead of the clock")
            << true << true << QJsonObject{{"at", now + 60}} << "运行中";
    }
    void serviceState() {
        QFETCH(bool, configured);
        QFETCH(bool, running);
        QFETCH(QJsonObject, status);
        QFETCH(QString, state);
        // The qualification is needed: inside the class, the slot of the same name hides the free
        // function.
        QCOMPARE(tallowbay::serviceState(configured, running, status, now), state);
    }

    void statusLine_data() {
        QTest::addColumn<bool>("draining");
        QTest::addColumn<bool>("metricsConfigured");
        QTest::addColumn<bool>("workerRunning");
        QTest::addColumn<QString>("line");

        QTest::newRow("nothing configured") << false << false << false << "采集未配置 · 任务未配置";
        QTest::newRow("worker busy, metrics missing")
            << false << false << true << "采集未配置 · 任务执行中";
        QTest::newRow("draining hides the services")
            << true << true << true << "等待任务结束，暂不领取新任务…";
    }
    void statusLine() {
        QFETCH(bool, draining);
        QFETCH(bool, metricsConfigured);
        QFETCH(bool, workerRunning);
        QFETCH(QString, line);
        // The worker's status is always 2 s old and busy, so the first row also shows that a
        // missing configuration hides it.
        const std::vector<ServiceObservation> services{
            {Service::metrics, metricsConfigured, false, {}},
            {Service::worker, workerRunning, workerRunning,
             QJsonObject{{"at", now - 2}, {"busy", true}}},
        };
        QCOMPARE(statusLineText(services, draining, now), line);
    }

    void probationHealth_data() {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<bool>("healthy");

        // Without configuration no status is expected, so its absence still counts as healthy.
        QTest::newRow("not configured, no status") << false << QJsonObject() << true;
        QTest::newRow("configured, no status") << true << QJsonObject() << false;
        QTest::newRow("at is text") << true << QJsonObject{{"at", QString::number(now)}} << false;
        QTest::newRow("44.9 s old") << true << QJsonObject{{"at", now - 44.9}} << true;
        QTest::newRow("45.0 s old") << true << QJsonObject{{"at", now - 45.0}} << false;
    }
    void probationHealth() {
        QFETCH(bool, configured);
        QFETCH(QJsonObject, status);
        QFETCH(bool, healthy);
        QCOMPARE(isHealthyForProbation(configured, status, now), healthy);
    }
};

QTEST_GUILESS_MAIN(StatusTextTest)
#include "test_status_text.moc"
