// The bundle swap on a real FUSE file system (bindfs), which refuses the atomic exchange as
// NFS, SMB and sync clients do, beside the same swap on a file system that exchanges: the
// update and the swap back after a failed activation end alike on both.
#include "app/built_constants.h"
#include "core/errors.h"
#include "platform/file_exchange.h"
#include "platform/platform_error.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/temp_home.h"
#include "update/replace_app.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <optional>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Each bundle carries a short text in its behaviour file, and reading it back tells which bundle
// now lies at a path. The test installs "old", stages "new" and leaves "older" as the previous
// bundle, confirms whether the file system can exchange items, then runs replaceApp with an
// activation that returns or throws. The four rows cross the two file systems with the two
// activations, and the expected end depends on the activation alone.
QString behaviourOf(const QString& bundle) {
    return QString::fromUtf8(readFile(bundle + QStringLiteral("/Contents/Resources/behaviour")));
}

} // namespace

class SwapWithoutExchangeTest : public QObject {
    Q_OBJECT

private slots:
    void swapsAndSwapsBack_data() {
        QTest::addColumn<bool>("fuse");
        QTest::addColumn<bool>("activates"); // false: the activation fails
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("previous"); // "" for nothing
        QTest::newRow("exchanging, update") << false << true << "new"
                                            << "old";
        QTest::newRow("exchanging, swap back") << false << false << "old"
                                               << "";
        QTest::newRow("bindfs, update") << true << true << "new"
                                        << "old";
        QTest::newRow("bindfs, swap back") << true << false << "old"
                                           << "";
    }
    void swapsAndSwapsBack() {
        QFETCH(bool, fuse);
        QFETCH(bool, activates);
        QFETCH(QString, installed);
        QFETCH(QString, previous);
        TempHome home;
        const QString applications = home.path() + QStringLiteral("/Applications");
        QVERIFY(QDir().mkpath(applications));
        // Declared after home, so it is destroyed first and the mount is given up before the
        // folder beneath it.
        std::optional<ScopedMount> mount;
        if (fuse) {
            const QString mirrored = home.path() + QStringLiteral("/mirrored");
            QVERIFY(QDir().mkpath(mirrored));
            // A reason text means that bindfs could not be mounted; the row is then skipped, and
            // no ScopedMount is made for a mount that does not exist.
            if (const QString why = mountBindfs(mirrored, applications); !why.isEmpty())
                QSKIP(qPrintable(why));
            mount.emplace(applications);
        }
        const QString id = builtConstants().bundleIdentifier;
        const QString target = applications + QStringLiteral("/Tallowbay.app");
        // Staged outside the applications folder, so in the bindfs rows the bundle must cross from
        // one mount to another, which a plain rename cannot do.
        const QString staged = home.path() + QStringLiteral("/Updates/x/Tallowbay.app");
        makeBundle(target, id, QStringLiteral("<string>2.4.4</string>"), {}, QStringLiteral("old"));
        makeBundle(staged, id, QStringLiteral("<string>2.4.5</string>"), {}, QStringLiteral("new"));
        const QString previousPath = previousBundlePath(target);
        makeBundle(previousPath, id, QStringLiteral("<string>2.4.3</string>"), {},
                   QStringLiteral("older"));

        // The file system is what the row says it is.
        const QString probe = applications + QStringLiteral("/probe");
        QVERIFY(QDir().mkdir(probe));
        bool unsupported = false;
        try {
            // The second exchange undoes the first, so "older" is back at previousPath before the
            // real swap.
            exchangeItems(probe, previousPath);
            exchangeItems(probe, previousPath);
        } catch (const ExchangeUnsupported&) {
            unsupported = true;
        }
        QCOMPARE(unsupported, fuse);
        QVERIFY(QDir(probe).removeRecursively());

        QString installedAtActivation;
        bool threw = false;
        try {
            replaceApp(staged, target, [&] {
                installedAtActivation = behaviourOf(target);
                // By the time of activation the swap is complete and "old" has displaced "older".
                // A failing QCOMPARE returns from the lambda only, though the test still counts as
                // failed.
                QCOMPARE(behaviourOf(previousPath), QStringLiteral("old"));
                if (!activates)
                    throw UpdateError(UpdateError::unavailable);
            });
        } catch (const UpdateError& error) {
            // Another UpdateError case leaves threw false and fails the comparison below.
            threw = error == UpdateError(UpdateError::unavailable);
        }
        QCOMPARE(threw, !activates);
        // Holds for failed activations too: the new bundle was in place first, and an empty text
        // would mean that the activation never ran.
        QCOMPARE(installedAtActivation, QStringLiteral("new"));
        QCOMPARE(behaviourOf(target), installed);
        QCOMPARE(behaviourOf(previousPath), previous);
        // Neither the incoming nor the staged copy may remain, even after a swap back.
        QVERIFY(!QFileInfo::exists(incomingBundlePath(target)));
        QVERIFY(!QFileInfo::exists(staged));
    }
};

QTEST_GUILESS_MAIN(SwapWithoutExchangeTest)
#include "test_swap_without_exchange.moc"
