/*
 * Checks which app bundles bundleSignatureIsValid accepts on Linux. Each row builds a fresh bundle
 * in its own TempHome, applies the change named in the spoil column and compares the verdict. The
 * change must come after the bundle is built and its permissions are set, or the setup would undo
 * it. A spoiling step that fails ends the row before the verdict, so an unspoiled bundle is not
 * mistaken for a spoiled one.
 */
#include "platform/release_tools.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

class ReleaseToolsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without code signing on Linux, the signature check is structural: each row spoils one
    // thing of an otherwise valid bundle.
    void signatureCheckIsStrict_data() {
        // A spoil value is either a keyword with its own branch in the test, or a small command:
        // "chmod <octal mode> <path>" or "rm <path>", with the path relative to the bundle.
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid bundle") << "" << true;
        QTest::newRow("link inside the bundle") << "link-inside" << true;
        QTest::newRow("executable missing") << "no-executable" << false;
        QTest::newRow("executable not executable")
            << "chmod 0644 Contents/MacOS/Tallowbay" << false;
        QTest::newRow("executable a link") << "executable-link" << false;
        QTest::newRow("no Info.plist") << "rm Contents/Info.plist" << false;
        QTest::newRow("link leaving the bundle") << "link-outside" << false;
        QTest::newRow("link chain leaving the bundle") << "link-chain" << false;
        QTest::newRow("dangling link") << "link-dangling" << false;
        QTest::newRow("file writable by others")
            << "chmod 0666 Contents/Resources/behaviour" << false;
        QTest::newRow("folder writable by others") << "chmod 0777 Contents/Resources" << false;
        QTest::newRow("bundle writable by others") << "chmod 0777 ." << false;
        QTest::newRow("FIFO inside") << "fifo" << false;
    }
    void signatureCheckIsStrict() {
        QFETCH(QString, spoil);
        QFETCH(bool, valid);
        TempHome home;
        const QString bundle = home.path() + "/Tallowbay.app";
        makeBundle(bundle, "app.tallowbay.agent", "<string>2.4.5</string>", "/bin/true", "ok");
        QFile::setPermissions(bundle + "/Contents/MacOS/Tallowbay",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString resources = bundle + "/Contents/Resources";
        if (spoil == "no-executable") {
            QVERIFY(QFile::remove(bundle + "/Contents/MacOS/Tallowbay"));
        } else if (spoil == "executable-link") {
            QVERIFY(QFile::remove(bundle + "/Contents/MacOS/Tallowbay"));
            // The link leads to a program that can be run, so the row fails because of the link
            // and not for want of an executable.
            QVERIFY(QFile::link("/bin/true", bundle + "/Contents/MacOS/Tallowbay"));
        } else if (spoil == "link-inside") {
            // A relative link resolves from the folder that holds it: from Contents/Resources,
            // "../Info.plist" is Contents/Info.plist, still inside the bundle.
            QVERIFY(QFile::link("../Info.plist", resources + "/plist-link"));
        } else if (spoil == "link-outside") {
            QVERIFY(QFile::link("/etc/passwd", resources + "/outside"));
        } else if (spoil == "link-chain") {
            // "start" names only its neighbour "step". From Contents/Resources, the three steps up
            // of "step" pass Contents and the bundle and end in the folder that contains the
            // bundle.
            QVERIFY(QFile::link("step", resources + "/start"));
            QVERIFY(QFile::link("../../../", resources + "/step"));
        } else if (spoil == "link-dangling") {
            QVERIFY(QFile::link("nowhere", resources + "/dangling"));
        } else if (spoil == "fifo") {
            // Mode 0600 gives others no write access, so the kind of file decides here, not its
            // permissions.
            QCOMPARE(::mkfifo(QFile::encodeName(resources + "/pipe").constData(), 0600), 0);
        } else if (spoil.startsWith("chmod ")) {
            // Splitting at blanks puts the mode in parts[1] and the path in parts[2], so a path in
            // a row must not contain a blank. The mode is read in base 8, as chmod expects: "0644"
            // becomes 420. The path "." stands for the bundle folder itself.
            const QStringList parts = spoil.split(' ');
            const QString path = QDir(bundle).filePath(parts[2]);
            QCOMPARE(::chmod(QFile::encodeName(path).constData(),
                             static_cast<mode_t>(parts[1].toInt(nullptr, 8))),
                     0);
        } else if (spoil.startsWith("rm ")) {
            QVERIFY(QFile::remove(QDir(bundle).filePath(spoil.mid(3))));
        }
        QCOMPARE(bundleSignatureIsValid(bundle), valid);
    }

    void missingBundleIsInvalid() {
        TempHome home;
        QVERIFY(!bundleSignatureIsValid(home.path() + "/Nothing.app"));
    }
};

QTEST_GUILESS_MAIN(ReleaseToolsTest)
#include "test_release_tools.moc"
