// The bundle's fetch helper on its own, against the stand-in web console over real HTTPS:
// one request line in, progress and one result or failure out, for the manifest, the
// archive download with its size and digest check, and pairing.
#include "app/built_constants.h"
#include "core/diagnostic_sink.h"
#include "shared/helper_protocol.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "update/manifest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The bundle directory is a string literal defined by the build, so the path is joined at compile
// time; initTestCase() checks that an executable is there before anything is started.
const QString helperPath = QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/Helpers/tallowbay-fetch");
const QString manifestPath = QStringLiteral("/updates/mac/latest.json");
// Used only to place a fault. The download request takes its URL from the verified manifest, so
// both must name the same file, or the fault rows would get the ordinary answer.
const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");

// What one run of the helper left behind. failure() and result() look only at the last message, so
// an answer followed by another message does not count as one. The pointers they return lead into
// messages and are valid only while this object lives unchanged.
struct HelperRun {
    int exitCode = -1;
    QList<HelperMessage> messages;

    const HelperFailure* failure() const {
        return messages.isEmpty() ? nullptr : std::get_if<HelperFailure>(&messages.last());
    }
    const HelperResult* result() const {
        return messages.isEmpty() ? nullptr : std::get_if<HelperResult>(&messages.last());
    }
    // Takes the progress steps in order of arrival and skips the other messages, so progress 0,
    // progress 100 and a result give {0, 100}.
    QList<int> progress() const {
        QList<int> percents;
        for (const HelperMessage& message : messages)
            if (const auto* step = std::get_if<HelperProgress>(&message))
                percents.append(step->percent);
        return percents;
    }
};

// Starts the helper with line on its standard input, and the diagnostic log named, as the
// agent starts it.
void start(QProcess& helper, const QByteArray& line) {
    helper.setProgram(helperPath);
    helper.setArguments({diagnosticLogPath()});
    // Standard error goes to the test's own output, which leaves standard output to the protocol
    // messages that finish() parses.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start();
    // On failure QVERIFY returns without a value, so it fits this void function; finish() has to
    // return a run and uses qFatal instead.
    QVERIFY(helper.waitForStarted());
    helper.write(line);
    // The channel closes once the pending bytes are written. The helper then sees the end of its
    // input, which the row without a line feed depends on.
    helper.closeWriteChannel();
}

HelperRun finish(QProcess& helper) {
    HelperRun run;
    if (!helper.waitForFinished(120'000))
        qFatal("the fetch helper never ended");
    // An exit code means something only after a normal exit. A crash becomes -1, which differs
    // from both codes the tests expect, 0 and 2.
    run.exitCode = helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    // Each message ends in a line feed, so splitting "a\nb\n" gives "a", "b" and an empty last
    // piece, which is skipped.
    for (const QByteArray& line : helper.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            run.messages.append(parseHelperMessage(line));
    return run;
}

HelperRun runHelper(const QByteArray& line) {
    QProcess helper;
    start(helper, line);
    return finish(helper);
}

// A file that cannot be opened gives an empty array, so a repeated check simply asks again.
QByteArray readProc(qint64 pid, const char* file) {
    QFile proc(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    return proc.open(QIODevice::ReadOnly) ? proc.readAll() : QByteArray();
}

} // namespace

// One console serves all tests, and init() clears its faults before each test and each data row,
// so a fault set by one row cannot reach the next.
class FetchHelperTest : public QObject {
    Q_OBJECT

    StandInConsole* console = nullptr;
    // Filled once from the console's signed manifest; the download rows derive their URL, size and
    // digest from it.
    Release release;

    HelperRequest request(HelperRequest::Operation operation) const {
        HelperRequest made;
        made.operation = operation;
        made.origin = console->origin();
        made.extraCaFile = console->caFile();
        return made;
    }

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(helperPath).isExecutable(), qPrintable(helperPath));
        console = new StandInConsole;
        QVERIFY2(console->start(), "the stand-in console did not start");
        // Publishing has to come before the manifest is read and verified below, since that
        // manifest describes the published bundle.
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        const BundleConstants constants = builtConstants();
        release =
            verifyManifest(console->manifestBytes(), constants.updatePublicKey, console->origin());
    }
    // Also runs when initTestCase() failed early; deleting the null pointer then does nothing.
    void cleanupTestCase() { delete console; }
    void init() { QVERIFY(console->clearFaults()); }

    void manifestAnswers_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("outcome"); // "result", a verdict, or "failed"
        QTest::newRow("published") << QJsonObject() << true << "result";
        QTest::newRow("followed redirect")
            << QJsonObject{{"redirect", "/updates/mac/moved.json"}, {"status", 302}} << true
            << "result";
        // A 2xx status is not enough: 204 is a success in HTTP, yet it gives no manifest and ends
        // as unavailable.
        QTest::newRow("status 204") << QJsonObject{{"status", 204}} << true << "unavailable";
        QTest::newRow("redirect to another host")
            << QJsonObject{{"redirect", "https://127.0.0.1:8443/updates/mac/latest.json"},
                           {"status", 302}}
            << true << "unavailable";
        // Without the extra CA file the console's certificate cannot be verified. That is a plain
        // failure without a verdict, unlike the refused answers above.
        QTest::newRow("untrusted console") << QJsonObject() << false << "failed";
    }
    void manifestAnswers() {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, trusted);
        QFETCH(QString, outcome);
        const QString releases = console->dataDirectory() + "/releases";
        // QFile::copy does not overwrite, so the copy made for the previous row has to go first.
        QFile::remove(releases + "/moved.json");
        QVERIFY(QFile::copy(releases + "/latest.json", releases + "/moved.json"));
        if (!fault.isEmpty())
            QVERIFY(console->setFault(manifestPath, fault));
        HelperRequest asked = request(HelperRequest::Operation::manifest);
        asked.url = console->origin() + manifestPath;
        asked.limit = 16384;
        if (!trusted)
            asked.extraCaFile.clear();
        const HelperRun run = runHelper(helperRequestLine(asked));
        // The exit code is 0 for refusals too: it says that the request was understood and
        // answered, while 2 marks an unusable request.
        QCOMPARE(run.exitCode, 0);
        if (outcome == "result") {
            QVERIFY(run.result());
            const std::optional<ManifestResult> fetched =
                readHelperResult<ManifestResult>(*run.result());
            QVERIFY(fetched);
            // The body has to arrive byte for byte, because the signature is checked over these
            // bytes.
            QCOMPARE(fetched->body, console->manifestBytes());
            return;
        }
        QVERIFY(run.failure());
        // Folds both kinds of failure into one column: a verdict gives its own text, and a failure
        // without one gives "failed".
        QCOMPARE(run.failure()->verdict ? QString(UpdateError(*run.failure()->verdict).what())
                                        : QStringLiteral("failed"),
                 outcome);
    }

    void downloadIsCheckedAsItStreams_data() {
        QTest::addColumn<QJsonObject>("fault");
        // Added to the signed size to form the declared one. With an archive of 1000 bytes, -1
        // declares 999, so the archive is one byte too long; 1 declares 1001, so it ends one byte
        // early.
        QTest::addColumn<int>("sizeOffBy");
        QTest::addColumn<bool>("rightDigest");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the archive") << QJsonObject() << 0 << true << true;
        // The progress then counts against the signed size.
        QTest::newRow("the archive without a Content-Length")
            << QJsonObject{{"no_length", true}} << 0 << true << true;
        QTest::newRow("one byte longer than declared") << QJsonObject() << -1 << true << false;
        QTest::newRow("one byte shorter than declared") << QJsonObject() << 1 << true << false;
        QTest::newRow("other digest") << QJsonObject() << 0 << false << false;
        QTest::newRow("status 404") << QJsonObject{{"status", 404}} << 0 << true << false;
    }
    void downloadIsCheckedAsItStreams() {
        QFETCH(QJsonObject, fault);
        QFETCH(int, sizeOffBy);
        QFETCH(bool, rightDigest);
        QFETCH(bool, accepted);
        if (!fault.isEmpty())
            QVERIFY(console->setFault(archivePath, fault));
        TempHome home;
        QTemporaryDir updates;
        const QString target = updates.filePath(".download-test");
        {
            // The helper is given a file that already exists and is empty. The enclosing block
            // closes it before the helper starts writing.
            QFile empty(target);
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
        HelperRequest asked = request(HelperRequest::Operation::download);
        asked.url = release.url;
        asked.limit = release.size + sizeOffBy;
        // 64 zeros have the length of a SHA-256 digest in hex but do not match the archive.
        asked.sha256 = rightDigest ? release.sha256 : QString(64, '0');
        asked.saveTo = target;
        const HelperRun run = runHelper(helperRequestLine(asked));
        QCOMPARE(run.exitCode, 0);
        if (!accepted) {
            QVERIFY(run.failure());
            // Wrong size, wrong digest and a bad status share this one verdict, whereas a bad
            // status for the manifest gives unavailable.
            QCOMPARE(run.failure()->verdict, UpdateError::invalidDownload);
            return;
        }
        QVERIFY(run.result());
        QVERIFY(readHelperResult<FileResult>(*run.result()));
        // The saved file is measured and hashed again here, so the test does not rest on the
        // helper's own report.
        QFile archive(target);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QCOMPARE(archive.size(), release.size);
        QCOMPARE(QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex(),
                 release.sha256.toLatin1());
        const QList<int> progress = run.progress();
        QVERIFY(!progress.isEmpty());
        // Equal neighbours are allowed: 0, 50, 50, 100 passes, while 50, 40 does not.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.last(), 100);
    }

    void pairingReturnsTheTokens() {
        HelperRequest asked = request(HelperRequest::Operation::pair);
        asked.password = console->adminPassword();
        const HelperRun run = runHelper(helperRequestLine(asked));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.result());
        const std::optional<PairResult> paired = readHelperResult<PairResult>(*run.result());
        QVERIFY(paired);
        const QString writeToken = paired->tokens.writeToken;
        const QList<QJsonObject> issued = console->issuedWriteTokens();
        QVERIFY(!issued.isEmpty());
        // The console's record holds the SHA-256 of the token in hex, so the returned token is
        // hashed the same way and compared with the newest entry.
        QCOMPARE(issued.last().value("write_token_sha256").toString().toLatin1(),
                 QCryptographicHash::hash(writeToken.toUtf8(), QCryptographicHash::Sha256).toHex());

        // The refusal is an expected outcome; the helper says why in the agent's log, never
        // with the password.
        TempHome home;
        // Starts from an empty log, so that the checks below see only the refused attempt.
        writeFile(diagnosticLogPath(), "");
        asked.password = QStringLiteral("not the password");
        const HelperRun refused = runHelper(helperRequestLine(asked));
        QVERIFY(refused.failure());
        QCOMPARE(refused.failure()->verdict, UpdateError::unavailable);
        const QByteArray log = readFile(diagnosticLogPath());
        QVERIFY2(log.contains("with HTTP status"), log.constData());
        // Means something because the check above has already found the helper's message in this
        // log.
        QVERIFY(!log.contains("not the password"));
    }

    // While it waits for the console: no new privileges, no GUI library, and the password
    // neither among its arguments nor in its environment.
    void runsConfinedAndWithoutThePasswordInSight() {
        // The delayed login keeps the helper alive while its /proc entries are read; once it ends
        // they are gone.
        QVERIFY(console->setFault("/admin/login", {{"delay_seconds", 2}}));
        HelperRequest asked = request(HelperRequest::Operation::pair);
        asked.password = console->adminPassword();
        QProcess helper;
        start(helper, helperRequestLine(asked));
        // Confined once it has read its request, before any network work.
        QTRY_VERIFY(readProc(helper.processId(), "status").contains("\nNoNewPrivs:\t1\n"));
        // Finding the network library shows that the map is readable and filled, which gives the
        // two absence checks below their weight.
        QVERIFY(readProc(helper.processId(), "maps").contains("libQt6Network"));
        const QByteArray maps = readProc(helper.processId(), "maps");
        QVERIFY(!maps.contains("libQt6Gui"));
        QVERIFY(!maps.contains("libQt6Widgets"));
        const QByteArray password = console->adminPassword().toUtf8();
        QVERIFY(!readProc(helper.processId(), "cmdline").contains(password));
        QVERIFY(!readProc(helper.processId(), "environ").contains(password));
        // The same process must still pair successfully, so the confinement does not get in the
        // way of its work.
        const HelperRun run = finish(helper);
        QVERIFY(run.result());
    }

    void unusableRequestsFail_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\n");
        // Ends without a line feed, so the helper meets the end of input in the middle of a line.
        QTest::newRow("no line at all") << QByteArray("{\"operation\":");
        // Ten bytes over the maximum and no line feed, so the length limit has to stop the
        // reading.
        QTest::newRow("endless line") << QByteArray(maximumHelperLineBytes + 10, 'x');
    }
    void unusableRequestsFail() {
        QFETCH(QByteArray, input);
        const HelperRun run = runHelper(input);
        QCOMPARE(run.exitCode, 2);
        // Even an unusable request gets exactly one message, a failure without a verdict and with
        // no progress before it.
        QCOMPARE(run.messages.size(), 1);
        QVERIFY(run.failure());
        QVERIFY(!run.failure()->verdict);
    }
};

// Needs no display, as only a QCoreApplication is created. The .moc include has to follow because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(FetchHelperTest)
#include "test_fetch_helper.moc"
