/*
 * Checks the app's self-test at two levels: selfTestPasses() called directly with made-up inputs,
 * and the built program run with --self-test. The direct tests put a shell script in the
 * interpreter's place, which leaves traces in files so that a test can tell whether it ran and
 * with which arguments. The bundle tests look at exit code, standard output and standard error
 * together, because a failure has to be silent. Tests that break a bundle work on a copy in a
 * temporary home, so the build stays usable for the others.
 */
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/self_test.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// 32 bytes make 44 base64 characters, the last of them one "=" of padding; the rows below vary
// this key.
const QString goodKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());

// A Resources folder whose interpreter is a shell script with the given body.
QString fakeResources(const QString& root, const QByteArray& interpreterBody,
                      bool executable = true) {
    // pythonURL() places the script where the interpreter is expected inside Resources, so a
    // change of that layout needs no change here.
    const QString resources = root + "/Resources";
    const QString interpreter = pythonURL(resources);
    writeFile(interpreter, "#!/bin/sh\n" + interpreterBody + "\n");
    if (executable)
        QFile::setPermissions(interpreter, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return resources;
}

// Copies the built bundle so that a test can break it without touching the build.
QString copyBundle(const QString& to) {
    // The -a option keeps permissions and symbolic links, which a bundle needs in order to run.
    // The target must not exist yet, or cp would put the copy inside it.
    const QString from = QStringLiteral(TALLOWBAY_BUNDLE_DIR);
    QProcess cp;
    cp.start("/bin/cp", {"-a", from, to});
    if (!cp.waitForFinished() || cp.exitCode() != 0)
        qFatal("cannot copy the bundle");
    return to;
}

struct Outcome {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// A crash is reported as -1, which equals neither of the exit codes 0 and 1 that the tests expect,
// so it cannot pass for an ordinary failure.
Outcome selfTest(const QString& bundle) {
    QProcess p;
    p.start(bundle + "/Contents/MacOS/Tallowbay", {"--self-test"});
    if (!p.waitForFinished(60000))
        qFatal("self-test hung");
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

} // namespace

class SelfTestTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void checksInOrder_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("interpreter"); // script body; empty: no interpreter file
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("passes");
        const QByteArray ok = "exit 0";
        QTest::newRow("all good") << "2.4.4" << goodKey << ok << true << true;
        QTest::newRow("bad version") << "2.4" << goodKey << ok << true << false;
        // Keys of 31, 32 and 33 bytes all become 44 characters and differ only in padding, so
        // these two rows are refused only if the decoded length is checked.
        QTest::newRow("key of 31 bytes")
            << "2.4.4" << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << ok << true
            << false;
        QTest::newRow("key of 33 bytes")
            << "2.4.4" << QString::fromLatin1(QByteArray(33, 'k').toBase64()) << ok << true
            << false;
        // This key and the next two are ones that Qt's default base64 decoding would let through,
        // since it skips foreign characters and does without padding. They pass only if the check
        // is lenient.
        QTest::newRow("key not base64")
            << "2.4.4" << QString("!") + goodKey.mid(1) << ok << true << false;
        QTest::newRow("key without padding")
            << "2.4.4" << goodKey.left(goodKey.size() - 1) << ok << true << false;
        QTest::newRow("key with a line break")
            << "2.4.4" << goodKey.left(20) + "\n" + goodKey.mid(20) << ok << true << false;
        QTest::newRow("no interpreter") << "2.4.4" << goodKey << QByteArray() << true << false;
        QTest::newRow("interpreter not executable") << "2.4.4" << goodKey << ok << false << false;
        QTest::newRow("interpreter exits 1")
            << "2.4.4" << goodKey << QByteArray("exit 1") << true << false;
        QTest::newRow("interpreter exits 200")
            << "2.4.4" << goodKey << QByteArray("exit 200") << true << false;
        // The script kills its own shell, so there is no normal exit; that has to count as a
        // failure too.
        QTest::newRow("interpreter killed")
            << "2.4.4" << goodKey << QByteArray("kill -9 $$") << true << false;
    }
    void checksInOrder() {
        QFETCH(QString, version);
        QFETCH(QString, key);
        QFETCH(QByteArray, interpreter);
        QFETCH(bool, executable);
        QFETCH(bool, passes);
        TempHome home;
        // The script creates this file before it runs the row's own command, so the file exists
        // even when that command fails.
        const QString ran = home.path() + "/ran";
        QString resources = home.path() + "/Resources";
        if (!interpreter.isEmpty())
            resources = fakeResources(
                home.path(), "echo ran > '" + ran.toUtf8() + "'\n" + interpreter, executable);
        QCOMPARE(selfTestPasses({version, key, resources}), passes);
        // The interpreter runs only when the version and key checks passed.
        const bool earlyFailure = version != "2.4.4" || key != goodKey;
        if (earlyFailure)
            QVERIFY(!QFile::exists(ran));
    }

    void interpreterGetsTheImportCheck() {
        TempHome home;
        // The script writes one argument to a line and then PYTHONHOME, so order and number can be
        // compared exactly. Its last command is an echo, which makes it exit with 0 and the
        // self-test pass.
        const QString seen = home.path() + "/seen";
        const QString resources = fakeResources(
            home.path(), "printf '%s\\n' \"$@\" > '" + seen.toUtf8() +
                             "'; echo \"PYTHONHOME=$PYTHONHOME\" >> '" + seen.toUtf8() + "'");
        QVERIFY(selfTestPasses({"2.4.4", goodKey, resources}));
        const QStringList lines = QString::fromUtf8(readFile(seen)).split('\n', Qt::SkipEmptyParts);
        // With -c, the argument after the code is sys.argv[1], here the Resources folder, which
        // the code puts on the import path itself because -I keeps the current folder off it. -B
        // stops Python from writing bytecode files into the bundle.
        QCOMPARE(lines,
                 (QStringList{"-I", "-B", "-c",
                              "import sys,ssl,psutil;sys.path.insert(0,sys.argv[1]);"
                              "import mac_voice_worker,app_lifecycle",
                              resources, "PYTHONHOME=" + resources + "/runtime/x86_64/python"}));
    }

    void builtBundlePassesAndPrintsOneLine() {
        const Outcome o = selfTest(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(o.out, QByteArray("Tallowbay 2.4.4 native app self-test OK\n"));
        // The literal above pins the release number, and this comparison ties the same line to the
        // built constant. A new version needs the literal changed.
        QCOMPARE(o.out, QStringLiteral("Tallowbay %1 native app self-test OK\n")
                            .arg(builtConstants().version)
                            .toUtf8());
        QCOMPARE(o.err, QByteArray());
    }

    void otherVersionBundleReportsItsVersion() {
        const Outcome o = selfTest(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR));
        QCOMPARE(o.exitCode, 0);
        QCOMPARE(o.out, QByteArray("Tallowbay 2.4.5 native app self-test OK\n"));
    }

    void brokenBundleFailsSilently_data() {
        QTest::addColumn<QString>("breakage"); // shell run inside the copied Resources folder
        QTest::newRow("interpreter missing") << "rm runtime/x86_64/python/bin/python3.12";
        QTest::newRow("interpreter not executable")
            << "chmod a-x runtime/x86_64/python/bin/python3.12";
        QTest::newRow("module missing") << "rm app_lifecycle.py";
        // The interpreter exits with 3 here, but the program still has to answer with 1.
        QTest::newRow("module broken") << "echo 'raise SystemExit(3)' > mac_voice_worker.py";
    }
    void brokenBundleFailsSilently() {
        QFETCH(QString, breakage);
        TempHome home;
        const QString bundle = copyBundle(home.path() + "/Tallowbay.app");
        QProcess sh;
        sh.setWorkingDirectory(bundle + "/Contents/Resources");
        sh.start("/bin/sh", {"-c", breakage});
        QVERIFY(sh.waitForFinished() && sh.exitCode() == 0);
        const Outcome o = selfTest(bundle);
        QCOMPARE(o.exitCode, 1);
        QCOMPARE(o.out, QByteArray());
        // Python reports a failed import on its standard error; this makes sure that nothing of it
        // reaches the caller.
        QCOMPARE(o.err, QByteArray());
    }

    // Only the executable is copied, so there is no Resources folder beside it to check.
    void executableOutsideABundleFails() {
        TempHome home;
        const QString exe = home.path() + "/Tallowbay";
        QVERIFY(
            QFile::copy(QStringLiteral(TALLOWBAY_BUNDLE_DIR) + "/Contents/MacOS/Tallowbay", exe));
        QProcess p;
        p.start(exe, {"--self-test"});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
    }
};

// No window is opened here, so a QCoreApplication is enough and the tests run without a display.
QTEST_GUILESS_MAIN(SelfTestTest)
#include "test_self_test.moc"
