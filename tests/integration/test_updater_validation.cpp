// The real executable in updater mode refuses a bad command line or staged bundle: status 1,
// every file as it was, nothing opened.
#include "app/built_constants.h"
#include "core/paths.h"
#include "support/child_reaper.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"

#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

// Runs the built executable once per data row, with at least one thing wrong in the command line
// or the staged bundle. Each run gets a temporary home holding a runnable staged bundle and a
// runnable installed one, then the row's damage is applied. A snapshot of the home is taken last
// before the start and compared after the exit, so setup steps must stay ahead of it.
class UpdaterValidationTest : public QObject {
    Q_OBJECT

private slots:
    // If this fails, Qt Test runs none of the rows.
    void initTestCase() { QVERIFY(becomeSubreaper()); }

    void refusesWithoutTouchingAnything_data() {
        // The paths are relative because the rows are built before the test function creates its
        // temporary home.
        QTest::addColumn<QString>("stagedArgument"); // below the support directory
        QTest::addColumn<QString>("targetArgument"); // below HOME
        QTest::addColumn<QString>("pid");
        QTest::addColumn<QString>("stagedPlist"); // the staged bundle's Info.plist
        QTest::addColumn<bool>("extraArgument");

        const QString staged = QStringLiteral("Updates/download-1/Tallowbay.app");
        const QString target = QStringLiteral("Applications/Tallowbay.app");
        // 2147483647 is beyond any pid: a command line that passed would go straight on.
        const QString gone = QStringLiteral("2147483647");
        // Matches none of the plist branches in the test function, so the staged Info.plist stays
        // as makeBundle wrote it.
        const QString fine = QStringLiteral("fine");

        // Program name, option, staged path, target path, pid and nonce make six elements; the
        // extra argument is the seventh.
        QTest::newRow("seven elements") << staged << target << gone << fine << true;
        QTest::newRow("pid with a letter") << staged << target << "12a4" << fine << false;
        QTest::newRow("empty pid") << staged << target << "" << fine << false;
        // One past the largest signed 32-bit value. In the next row, -2147483649 is one below the
        // smallest and, cut to 32 bits, would wrap round to 2147483647, a valid number.
        QTest::newRow("pid beyond 32 bits") << staged << target << "2147483648" << fine << false;
        QTest::newRow("pid below 32 bits") << staged << target << "-2147483649" << fine << false;
        // Begins with the same letters as Updates, so a plain text prefix comparison would let it
        // through.
        QTest::newRow("staged in Updates2")
            << "Updates2/download-1/Tallowbay.app" << target << gone << fine << false;
        QTest::newRow("staged wrongly named")
            << "Updates/download-1/Other.app" << target << gone << fine << false;
        QTest::newRow("target without .app")
            << staged << "Applications/Tallowbay" << gone << fine << false;
        QTest::newRow("foreign identifier") << staged << target << gone << "foreign" << false;
        QTest::newRow("no Info.plist") << staged << target << gone << "none" << false;
        QTest::newRow("version missing") << staged << target << gone << "no version" << false;
        // The key is present but holds an integer, 245, where the other bundles have a string.
        QTest::newRow("version a number") << staged << target << gone << "number" << false;
    }
    void refusesWithoutTouchingAnything() {
        QFETCH(QString, stagedArgument);
        QFETCH(QString, targetArgument);
        QFETCH(QString, pid);
        QFETCH(QString, stagedPlist);
        QFETCH(bool, extraArgument);

        TempHome home;
        const QString id = builtConstants().bundleIdentifier;
        const QString app = QStringLiteral(TALLOWBAY_PROBATION_APP);
        const QString staged = supportDirectory() + QLatin1Char('/') + stagedArgument;
        const QString target = home.path() + QLatin1Char('/') + targetArgument;
        // Working bundles wherever the arguments point: only the checks can stop the run.
        makeBundle(staged, id, QStringLiteral("<string>2.4.5</string>"), app,
                   QStringLiteral("answer"));
        makeBundle(target, id, QStringLiteral("<string>2.4.4</string>"), app,
                   QStringLiteral("silent"));
        const QString plist = staged + QStringLiteral("/Contents/Info.plist");
        if (stagedPlist == QLatin1String("foreign"))
            writeFile(plist, infoPlist(QStringLiteral("com.example.other"),
                                       QStringLiteral("<string>2.4.5</string>")));
        else if (stagedPlist == QLatin1String("none"))
            QVERIFY(QFile::remove(plist));
        else if (stagedPlist == QLatin1String("no version"))
            writeFile(plist, infoPlist(id, {}));
        else if (stagedPlist == QLatin1String("number"))
            writeFile(plist, infoPlist(id, QStringLiteral("<integer>245</integer>")));
        // Created before the snapshot, so that its mere existence cannot count as a change made by
        // the run.
        QVERIFY(QDir().mkpath(sessionDirectory()));
        const auto before = treeSnapshot(home.path());

        // The nonce is the same in every row, so it never accounts for a difference between them.
        QStringList arguments{QStringLiteral("--apply-update"), staged, target, pid,
                              QStringLiteral("0D3C1F9A-5B7E-4C2D-9E8F-A1B2C3D4E5F6")};
        if (extraArgument)
            arguments.append(QStringLiteral("extra"));
        const ReapingRun run = runReaping(
            QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/MacOS/Tallowbay"), arguments, 30000);
        // Comes before the checks because a failing QVERIFY or QCOMPARE returns at once and would
        // skip it.
        stopFixtures(home.path());

        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        // The exit status alone would not show a run that changed files and then failed.
        QCOMPARE(treeSnapshot(home.path()), before);
        QVERIFY(fixtureLaunches(home.path()).isEmpty()); // nothing was opened
    }
};

QTEST_GUILESS_MAIN(UpdaterValidationTest)
#include "test_updater_validation.moc"
