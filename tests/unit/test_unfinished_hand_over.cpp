// What an agent does about a hand-over receipt: left to a running updater, finished or
// rolled back by the agent once no updater watches, cleared when another version left it.
#include "update/unfinished_hand_over.h"

#include <QJsonObject>
#include <QTest>

using namespace tallowbay;

// QTest::addColumn and QFETCH carry the enum through QVariant, which needs this declaration; it
// must stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(tallowbay::HandOverStep)

namespace {

// Both receipts of a row share this value, so a ready receipt counts as an answer to the attempt
// unless the row swaps in another nonce.
const QString nonce = QStringLiteral("0D3C1F9A-5B7E-4C2D-9E8F-A1B2C3D4E5F6");

// Takes a QJsonValue rather than a string so that a row can also pass a version of the wrong type.
QJsonObject attempt(const QJsonValue& version) {
    return {{QStringLiteral("nonce"), nonce}, {QStringLiteral("version"), version}};
}

} // namespace

class UnfinishedHandOverTest : public QObject {
    Q_OBJECT

private slots:
    void decidesTheNextStep_data() {
        QTest::addColumn<QJsonObject>("attempt");
        QTest::addColumn<QJsonObject>("ready");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<bool>("receiptWritten");
        QTest::addColumn<double>("since");
        QTest::addColumn<HandOverStep>("step");

        // Must equal the ownVersion set in decidesTheNextStep, or the rows for the agent's own
        // version would test the other branch.
        const QJsonObject own = attempt(QStringLiteral("2.4.5"));
        const QJsonObject other = attempt(QStringLiteral("2.4.6"));
        const QJsonObject answered{{QStringLiteral("nonce"), nonce}};
        const QJsonObject none;
        QTest::newRow("no receipt")
            << none << none << false << false << 500.0 << HandOverStep::none;
        QTest::newRow("updater watches a late probation")
            << own << none << true << false << 500.0 << HandOverStep::wait;
        // A watching updater comes before the version check: the same attempt without a watcher or
        // an answer is dropped.
        QTest::newRow("updater watches another version")
            << other << none << true << false << 0.0 << HandOverStep::wait;
        QTest::newRow("confirmed, updater gone")
            << own << answered << false << true << 10.0 << HandOverStep::finishConfirmed;
        // With the next row this pins the limit as inclusive: 0.1 seconds short still waits,
        // exactly probationSeconds rolls back.
        QTest::newRow("unconfirmed within its time")
            << own << none << false << false << probationSeconds - 0.1 << HandOverStep::wait;
        QTest::newRow("unconfirmed, time up")
            << own << none << false << false << probationSeconds << HandOverStep::rollBack;
        // A receipt on disk that this run did not write does not confirm this run.
        QTest::newRow("stale ready receipt, time up")
            << own << answered << false << false << probationSeconds << HandOverStep::rollBack;
        // Here receiptWritten is false and the matching nonce on disk is enough, unlike the row
        // above, where the attempt names the running version.
        QTest::newRow("another version that confirmed")
            << other << answered << false << false << 0.0 << HandOverStep::finishConfirmed;
        QTest::newRow("another version, other nonce")
            << other << QJsonObject{{QStringLiteral("nonce"), QStringLiteral("x")}} << false
            << false << 0.0 << HandOverStep::dropUnconfirmed;
        QTest::newRow("another version, number as nonce")
            << other << QJsonObject{{QStringLiteral("nonce"), 42}} << false << false << 0.0
            << HandOverStep::dropUnconfirmed;
        // The number 245 never equals the string "2.4.5", so the attempt is dropped as foreign
        // instead of rolled back, even after 500 seconds.
        QTest::newRow("version not a string")
            << attempt(245) << none << false << false << 500.0 << HandOverStep::dropUnconfirmed;
    }
    void decidesTheNextStep() {
        QFETCH(QJsonObject, attempt);
        QFETCH(QJsonObject, ready);
        QFETCH(bool, watching);
        QFETCH(bool, receiptWritten);
        QFETCH(double, since);
        QFETCH(HandOverStep, step);

        HandOverView view;
        view.attempt = attempt;
        view.ready = ready;
        view.ownVersion = QStringLiteral("2.4.5");
        view.updaterWatching = watching;
        view.receiptWritten = receiptWritten;
        view.secondsSinceLaunch = since;
        QCOMPARE(nextHandOverStep(view), step);
    }
};

QTEST_GUILESS_MAIN(UnfinishedHandOverTest)
#include "test_unfinished_hand_over.moc"
