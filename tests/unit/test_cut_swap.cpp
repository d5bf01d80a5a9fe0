// The start that finds no bundle at the installed path after a swap cut short between its two
// renames: which bundle beside it goes back, decided on real bundles and receipts in a
// temporary HOME.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/fake_process_control.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"
#include "update/cut_swap.h"
#include "update/replace_app.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// A bundle beside the target: "" for none, a version for a whole bundle of this application,
// "copy cut short" for one without its executable, "foreign" for another application's.
void placeBeside(const QString& path, const QString& kind) {
    const QString id = builtConstants().bundleIdentifier;
    if (kind.isEmpty())
        return;
    if (kind == QLatin1String("copy cut short")) {
        makeBundle(path, id, QStringLiteral("<string>2.4.5</string>"), QStringLiteral("/bin/true"),
                   kind);
        QFile::remove(path + QStringLiteral("/Contents/MacOS/Tallowbay"));
    } else if (kind == QLatin1String("foreign")) {
        makeBundle(path, QStringLiteral("org.example.other"),
                   QStringLiteral("<string>2.4.5</string>"), QStringLiteral("/bin/true"), kind);
    } else {
        makeBundle(path, id, QStringLiteral("<string>%1</string>").arg(kind),
                   QStringLiteral("/bin/true"), kind);
    }
}

QString behaviourOf(const QString& bundle) {
    return QString::fromUtf8(readFile(bundle + QStringLiteral("/Contents/Resources/behaviour")));
}

} // namespace

class CutSwapTest : public QObject {
    Q_OBJECT

private slots:
    void putsBackTheBundleThatBelongs_data() {
        QTest::addColumn<QString>("previous"); // what lies under the previous bundle's name
        QTest::addColumn<QString>("incoming"); // under the incoming bundle's name
        QTest::addColumn<QString>("attempt");  // the version update-attempt.json names
        QTest::addColumn<QString>("blocked");  // the version update-blocked.json names
        QTest::addColumn<QString>("restored"); // what lies at the target afterwards ("": nothing)
        // An update cut short: the receipt names the incoming version, whose probation follows.
        QTest::newRow("update") << "2.4.4"
                                << "2.4.5"
                                << "2.4.5"
                                << ""
                                << "2.4.5";
        // The swap back after a failed probation: the blocked version goes out again.
        QTest::newRow("rollback") << "2.4.4"
                                  << "2.4.5"
                                  << "2.4.5"
                                  << "2.4.5"
                                  << "2.4.4";
        QTest::newRow("no receipt") << "2.4.4"
                                    << "2.4.5"
                                    << ""
                                    << ""
                                    << "2.4.4";
        QTest::newRow("receipt names neither") << "2.4.4"
                                               << "2.4.5"
                                               << "2.4.6"
                                               << ""
                                               << "2.4.4";
        QTest::newRow("incoming copy cut short") << "2.4.4"
                                                 << "copy cut short"
                                                 << "2.4.5"
                                                 << ""
                                                 << "2.4.4";
        QTest::newRow("incoming of another application") << "2.4.4"
                                                         << "foreign"
                                                         << "2.4.5"
                                                         << ""
                                                         << "2.4.4";
        QTest::newRow("only the incoming one") << ""
                                               << "2.4.5"
                                               << "2.4.5"
                                               << "2.4.5"
                                               << "2.4.5";
        QTest::newRow("only the previous one") << "2.4.4"
                                               << ""
                                               << "2.4.5"
                                               << ""
                                               << "2.4.4";
        QTest::newRow("nothing whole") << "copy cut short"
                                       << "foreign"
                                       << "2.4.5"
                                       << ""
                                       << "";
    }
    void putsBackTheBundleThatBelongs() {
        QFETCH(QString, previous);
        QFETCH(QString, incoming);
        QFETCH(QString, attempt);
        QFETCH(QString, blocked);
        QFETCH(QString, restored);
        TempHome home;
        const QString target = home.path() + QStringLiteral("/Applications/Tallowbay.app");
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        placeBeside(previousBundlePath(target), previous);
        placeBeside(incomingBundlePath(target), incoming);
        if (!attempt.isEmpty())
            atomicJSON(QJsonObject{{QStringLiteral("nonce"), QStringLiteral("N")},
                                   {QStringLiteral("version"), attempt}},
                       handOverReceiptPath());
        if (!blocked.isEmpty())
            atomicJSON(QJsonObject{{QStringLiteral("blocked_version"), blocked}},
                       blockedRecordPath());

        QCOMPARE(restoreCutSwap(target, builtConstants().bundleIdentifier), !restored.isEmpty());
        QCOMPARE(behaviourOf(target), restored);
        // The other one stays where it was, for the agent's watch to tidy or keep.
        const QString left = restored == previous ? incoming : previous;
        const QString leftPath =
            restored == previous ? incomingBundlePath(target) : previousBundlePath(target);
        QCOMPARE(behaviourOf(leftPath), left);
    }

    void leavesAnInstalledPathThatHoldsAnything() {
        TempHome home;
        const QString target = home.path() + QStringLiteral("/Applications/Tallowbay.app");
        placeBeside(previousBundlePath(target), QStringLiteral("2.4.4"));
        // Even a dangling link is something the start does not replace.
        QVERIFY(QFile::link(home.path() + QStringLiteral("/gone.app"), target));
        QVERIFY(!restoreCutSwap(target, builtConstants().bundleIdentifier));
        QVERIFY(QFileInfo(target).isSymLink());
        QCOMPARE(behaviourOf(previousBundlePath(target)), QStringLiteral("2.4.4"));
    }

    void agentStartTakesTheTargetFromTheReceipt() {
        TempHome home;
        const QString target = home.path() + QStringLiteral("/Applications/Tallowbay.app");
        placeBeside(previousBundlePath(target), QStringLiteral("2.4.4"));
        FakeProcessControl processes;
        const QString id = builtConstants().bundleIdentifier;

        // A receipt without the installed path (an earlier updater's): nothing to go by.
        atomicJSON(QJsonObject{{QStringLiteral("version"), QStringLiteral("2.4.5")}},
                   handOverReceiptPath());
        QCOMPARE(restoreCutSwapAtStart(processes, id), std::nullopt);
        atomicJSON(QJsonObject{{QStringLiteral("target"), target},
                               {QStringLiteral("version"), QStringLiteral("2.4.5")}},
                   handOverReceiptPath());
        // A running updater is in the middle of its own swap.
        processes.heldElsewhere.insert(updateWatchLockPath());
        QCOMPARE(restoreCutSwapAtStart(processes, id), std::nullopt);
        QVERIFY(!QFileInfo::exists(target));

        processes.heldElsewhere.clear();
        QCOMPARE(restoreCutSwapAtStart(processes, id), std::optional<QString>(target));
        QCOMPARE(behaviourOf(target), QStringLiteral("2.4.4"));
    }
};

QTEST_GUILESS_MAIN(CutSwapTest)
#include "test_cut_swap.moc"
