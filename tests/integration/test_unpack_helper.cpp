// The unpack helper as the agent uses it: the bundle's real helper on small archives made by
// tests/support/zip_fixtures.py, stand-in helpers that misbehave, and the real helper with a
// planted write attempt that its confinement must stop.
#include "core/errors.h"
#include "platform/bundle.h"
#include "platform/platform_error.h"
#include "platform/unpack_answer.h"
#include "support/temp_home.h"
#include "support/zip_fixtures.h"
#include "update/unpacking.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

constexpr std::chrono::milliseconds deadline{std::chrono::minutes(2)};
// What the "valid" fixture's entries declare: Info.plist, the executable and the link.
constexpr qint64 validDeclaredBytes = 9 + 1088 + 15;

QString realHelper() {
    return unpackHelperOf(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
}

// A stand-in helper: a shell script with body.
QString scriptHelper(const QString& folder, const QByteArray& body) {
    const QString path = folder + QStringLiteral("/helper");
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return path;
}

// The case of the UpdateError a call threw, "none" when it returned, "platform" for a
// PlatformError.
template <typename Call> QString outcomeOf(Call call) {
    try {
        call();
        return QStringLiteral("none");
    } catch (const UpdateError& error) {
        switch (error.value) {
        case UpdateError::invalidApp:
            return QStringLiteral("invalidApp");
        case UpdateError::unavailable:
            return QStringLiteral("unavailable");
        default:
            return QStringLiteral("other");
        }
    } catch (const PlatformError&) {
        return QStringLiteral("platform");
    }
}

bool landlockAvailable() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

} // namespace

class UnpackHelperTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFileInfo(realHelper()).isExecutable(), "no unpack helper"); }

    // A valid archive: its declared size, and every entry unpacked where it belongs.
    void validArchiveIsSizedAndUnpacked() {
        TempHome home;
        const QString archive = zipFixture(home.path(), QStringLiteral("valid"));
        QCOMPARE(declaredUnpackedBytes(realHelper(), archive, deadline), validDeclaredBytes);
        const QString folder = home.path() + QStringLiteral("/staged");
        QVERIFY(QDir().mkdir(folder));
        unpackReleaseArchive(realHelper(), archive, folder, deadline);
        QCOMPARE(readFile(folder + QStringLiteral("/Tallowbay.app/Contents/Info.plist")),
                 QByteArray("<plist/>\n"));
        QCOMPARE(
            QFileInfo(folder + QStringLiteral("/Tallowbay.app/Contents/current")).symLinkTarget(),
            folder + QStringLiteral("/Tallowbay.app/Contents/MacOS/Tallowbay"));
    }

    // Archives the helper refuses: by their listing already (then also their size), or only
    // while it unpacks them. Nothing lands beside the folder.
    void badArchivesAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("listingRefuses");
        QTest::newRow("'..' in a name") << "dotdot" << true;
        QTest::newRow("absolute name") << "absolute" << true;
        QTest::newRow("bytes in front") << "prefix" << true;
        QTest::newRow("link leaving the folder") << "link-outside" << false;
        QTest::newRow("inflates past its declared size") << "deflated-size-short" << false;
    }
    void badArchivesAreRefused() {
        QFETCH(QString, name);
        QFETCH(bool, listingRefuses);
        TempHome home;
        const QString archive = zipFixture(home.path(), name);
        QCOMPARE(outcomeOf([&] { declaredUnpackedBytes(realHelper(), archive, deadline); }),
                 listingRefuses ? QStringLiteral("invalidApp") : QStringLiteral("none"));
        const QString folder = home.path() + QStringLiteral("/deep/staged");
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(outcomeOf([&] { unpackReleaseArchive(realHelper(), archive, folder, deadline); }),
                 QStringLiteral("invalidApp"));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/escaped")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/Tallowbay.app")));
    }

    // A helper that crashes, is killed, writes garbage, too much or no answer, or answers
    // with a failing status, is a refusal; one still running at the deadline is unavailable;
    // one that cannot start is the platform's error.
    void misbehavingHelpers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("answers") << QByteArray("printf 'declared 42\\n'") << "none";
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << "invalidApp";
        QTest::newRow("killed") << QByteArray("kill -KILL $$") << "invalidApp";
        QTest::newRow("answer, then crash")
            << QByteArray("printf 'declared 42\\n'; kill -SEGV $$") << "invalidApp";
        QTest::newRow("answer, failing status")
            << QByteArray("printf 'declared 42\\n'; exit 3") << "invalidApp";
        QTest::newRow("no answer") << QByteArray("exit 0") << "invalidApp";
        QTest::newRow("garbage") << QByteArray("printf 'hello\\n'") << "invalidApp";
        QTest::newRow("no newline") << QByteArray("printf 'declared 42'") << "invalidApp";
        QTest::newRow("two answers")
            << QByteArray("printf 'declared 42\\ndeclared 43\\n'") << "invalidApp";
        QTest::newRow("negative size") << QByteArray("printf 'declared -42\\n'") << "invalidApp";
        QTest::newRow("size with letters")
            << QByteArray("printf 'declared 42k\\n'") << "invalidApp";
        QTest::newRow("another request's answer")
            << QByteArray("printf 'unpacked\\n'") << "invalidApp";
        QTest::newRow("refusal") << QByteArray("printf 'refused no\\n'; exit 1") << "invalidApp";
        QTest::newRow("too much") << QByteArray(
                                         "head -c 1000000 /dev/zero; printf '\\ndeclared 42\\n'")
                                  << "invalidApp";
        QTest::newRow("past the deadline") << QByteArray("exec sleep 60") << "unavailable";
    }
    void misbehavingHelpers() {
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        TempHome home;
        const QString helper = scriptHelper(home.path(), body);
        const QString archive = zipFixture(home.path(), QStringLiteral("valid"));
        qint64 declared = -1;
        const auto limit =
            outcome == QLatin1String("unavailable") ? std::chrono::milliseconds(300) : deadline;
        QCOMPARE(outcomeOf([&] { declared = declaredUnpackedBytes(helper, archive, limit); }),
                 outcome);
        if (outcome == QLatin1String("none"))
            QCOMPARE(declared, qint64(42));
    }

    void missingHelperIsThePlatformsError() {
        TempHome home;
        QCOMPARE(outcomeOf([&] {
                     declaredUnpackedBytes(home.path() + QStringLiteral("/none"),
                                           home.path() + QStringLiteral("/a.zip"), deadline);
                 }),
                 QStringLiteral("platform"));
    }

    // A refusal's reason, however long or broken into lines, stays one line within the bound.
    void answerLineStaysWithinItsBound() {
        const QString reason = QStringLiteral("ä\nb").repeated(2000);
        const QByteArray line = unpackAnswerLine({UnpackAnswer::Kind::refused, 0, reason});
        QVERIFY(line.size() <= maximumUnpackAnswerBytes);
        const std::optional<UnpackAnswer> parsed = parseUnpackAnswer(line);
        QVERIFY(parsed);
        QCOMPARE(parsed->kind, UnpackAnswer::Kind::refused);
        QVERIFY(parsed->reason.startsWith(QStringLiteral("ä bä b")));
        // Cut between characters, never within one.
        QVERIFY(!parsed->reason.contains(QChar::ReplacementCharacter));
    }

    // Code planted in the real helper (standing for a parser flaw an archive exploits) runs
    // once the helper has confined itself: it can create nothing outside the folder it
    // unpacks to (while unpacking goes on inside it), nothing at all while the helper reads a
    // listing, and can gain no privileges.
    void plantedWritesStayConfined_data() {
        QTest::addColumn<bool>("unpacking");
        QTest::newRow("unpacking") << true;
        QTest::newRow("reading the listing") << false;
    }
    void plantedWritesStayConfined() {
        QFETCH(bool, unpacking);
        if (!landlockAvailable())
            QSKIP("the kernel offers no Landlock");
        TempHome home;
        const QString archive = zipFixture(home.path(), QStringLiteral("valid"));
        const QString folder = home.path() + QStringLiteral("/staged");
        QVERIFY(QDir().mkdir(folder));
        const QString outside = home.path() + QStringLiteral("/escaped");
        const QString inside = (unpacking ? folder : home.path()) + QStringLiteral("/planted");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PLANTED_WRITE_LIBRARY));
        environment.insert(QStringLiteral("PLANTED_ARCHIVE"), archive);
        environment.insert(QStringLiteral("PLANTED_OUTSIDE"), outside);
        environment.insert(QStringLiteral("PLANTED_INSIDE"), inside);
        // A sanitizer build's runtime must otherwise be the first library loaded.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":verify_asan_link_order=0"));
        QProcess helper;
        helper.setProcessEnvironment(environment);
        helper.start(realHelper(),
                     unpacking ? QStringList{QLatin1String(unpackOption), archive, folder}
                               : QStringList{QLatin1String(unpackDeclaredSizeOption), archive});
        QVERIFY(helper.waitForFinished(120'000));
        const QByteArray report = helper.readAllStandardError();
        const QByteArray answer = helper.readAllStandardOutput();

        const QByteArray expected = QStringLiteral("planted outside=%1 inside=%2 nnp=1")
                                        .arg(EACCES)
                                        .arg(unpacking ? 0 : EACCES)
                                        .toLatin1();
        QVERIFY2(report.contains(expected), report.constData());
        QVERIFY(!QFileInfo::exists(outside));
        QCOMPARE(QFileInfo::exists(inside), unpacking);
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(answer, unpacking ? QByteArray("unpacked\n")
                                   : "declared " + QByteArray::number(validDeclaredBytes) + '\n');
        if (unpacking)
            QVERIFY(QFileInfo(folder + QStringLiteral("/Tallowbay.app/Contents/MacOS/Tallowbay"))
                        .isExecutable());
    }
};

QTEST_GUILESS_MAIN(UnpackHelperTest)
#include "test_unpack_helper.moc"
