// How a drain ends: every combination of the flags that choose the end of a completed drain,
// the states in which no drain ends at all, and the granted termination that overrides them.
#include "core/drain_outcome.h"

#include <QtTest>

using namespace tallowbay;

Q_DECLARE_METATYPE(tallowbay::DrainOutcome)

class DrainOutcomeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void completedDrain_data() {
        QTest::addColumn<bool>("rollback");
        QTest::addColumn<bool>("staged");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<DrainOutcome>("outcome");

        using enum DrainOutcome;
        // rollback, staged, quit, settings
        QTest::newRow("nothing asked") << false << false << false << false << resume;
        QTest::newRow("settings") << false << false << false << true << settings;
        QTest::newRow("quit") << false << false << true << false << quit;
        QTest::newRow("quit beats settings") << false << false << true << true << quit;
        QTest::newRow("staged") << false << true << false << false << install;
        QTest::newRow("staged beats settings") << false << true << false << true << install;
        QTest::newRow("staged beats quit") << false << true << true << false << install;
        QTest::newRow("staged beats quit and settings") << false << true << true << true << install;
        QTest::newRow("rollback") << true << false << false << false << rollBack;
        QTest::newRow("rollback beats settings") << true << false << false << true << rollBack;
        QTest::newRow("rollback beats quit") << true << false << true << false << rollBack;
        QTest::newRow("rollback beats quit and settings")
            << true << false << true << true << rollBack;
        QTest::newRow("rollback beats staged") << true << true << false << false << rollBack;
        QTest::newRow("rollback beats staged and settings")
            << true << true << false << true << rollBack;
        QTest::newRow("rollback beats staged and quit")
            << true << true << true << false << rollBack;
        QTest::newRow("rollback beats everything") << true << true << true << true << rollBack;
    }
    void completedDrain() {
        QFETCH(bool, rollback);
        QFETCH(bool, staged);
        QFETCH(bool, quit);
        QFETCH(bool, settings);
        QFETCH(DrainOutcome, outcome);

        DrainRecord record;
        record.draining = true;
        record.rollbackWhenDrained = rollback;
        record.staged = staged;
        record.quitWhenDrained = quit;
        record.settingsWhenDrained = settings;
        QCOMPARE(drainOutcome(record), outcome);

        // The same flags end nothing while the drain is not complete or the updater has been
        // started: no drain, a service left, a hand-over under way.
        const std::pair<const char*, bool DrainRecord::*> blockers[] = {
            {"not draining", &DrainRecord::draining},
            {"a service left", &DrainRecord::servicesLeft},
            {"installing", &DrainRecord::installing},
        };
        for (const auto& [name, field] : blockers) {
            DrainRecord blocked = record;
            blocked.*field = !(record.*field);
            QVERIFY2(drainOutcome(blocked) == DrainOutcome::none, name);
        }
        // Once a termination was granted the agent leaves, whatever else was asked for.
        DrainRecord leaving = record;
        leaving.terminating = true;
        QCOMPARE(drainOutcome(leaving), DrainOutcome::quit);
    }
};

QTEST_MAIN(DrainOutcomeTest)
#include "test_drain_outcome.moc"
