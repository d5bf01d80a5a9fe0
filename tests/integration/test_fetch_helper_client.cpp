// The agent's side of the fetch helper with stand-in helpers (small shell programs): answers
// map to results and errors, and a helper that crashes, hangs, ends early or writes garbage
// is an ordinary failure of the operation, never a hang of the agent.
#include "core/errors.h"
#include "core/fetch_helper.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace tallowbay;

namespace {

// How one call ended. At most one of result, verdict and platformError is filled, depending on
// whether the call returned or which error it threw; progress is collected in every case.
template <typename Result> struct CallOutcome {
    std::optional<Result> result;
    std::optional<UpdateError::Case> verdict;
    QString platformError;
    QList<int> progress;
};

// Calls helper for an owner that lives as long as the test says: the call's own object unless
// owner is given.
template <typename Result = ManifestResult>
CallOutcome<Result> call(const QString& helper, const HelperRequest& request,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20),
                         QObject* owner = nullptr) {
    CallOutcome<Result> outcome;
    // The coroutine below writes to these locals by reference, so call() must not return before
    // done is set.
    bool done = false;
    QObject ownObject;
    // The captures live in the lambda object, not in the coroutine, so the lambda needs a name
    // that outlasts every suspension.
    auto task = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<Result> running =
                callFetchHelper<Result>(owner ? *owner : ownObject, helper, request, deadline,
                                        [&](int percent) { outcome.progress.append(percent); });
            outcome.result = co_await running;
        } catch (const UpdateError& error) {
            outcome.verdict = error.value;
        } catch (const PlatformError& error) {
            outcome.platformError = QString::fromUtf8(error.what());
        }
        // Reached after a result and after either caught error, so a failed call ends the wait as
        // well.
        done = true;
    };
    // A QCoro task starts at once and runs on when its handle is discarded; done reports its end.
    task();
    // Runs the event loop that the call depends on. 60 seconds exceeds the longest deadline used
    // here, 30 seconds, so the call's own deadline comes first. Returning early would leave the
    // coroutine with dangling references, hence the abort.
    if (!QTest::qWaitFor([&] { return done; }, 60'000))
        qFatal("the helper call never ended");
    return outcome;
}

// Whether a process runs (a zombie does not count).
bool running(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No entry under /proc means that the process is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the program name in parentheses, and the name may itself contain a
    // parenthesis, so the last one counts. In "42 (sleep) Z 1" it is at index 9 and the state at
    // 11. A killed process stays listed as Z until its parent collects it.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

HelperRequest manifestRequest() {
    HelperRequest request;
    request.operation = HelperRequest::Operation::manifest;
    request.origin = QStringLiteral("https://localhost:8443");
    request.url = request.origin + QStringLiteral("/updates/mac/latest.json");
    request.limit = 16384;
    return request;
}

} // namespace

class FetchHelperClientTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // A stand-in helper: a shell program with body after reading its request line.
    QString helper(const QString& name, const QByteArray& body) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write a stand-in helper");
        // The shell's read -r keeps the backslashes of the JSON, and the body can use the request
        // as $line.
        file.write("#!/bin/sh\nread -r line\n" + body + "\n");
        // Has to be closed before it is run, since Linux refuses to execute a file that is open
        // for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void answersAndMisbehaviour_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // "result", a verdict, or part of the error text
        // The body travels as Base64: "e30=" is the encoded form of the two bytes {} that the test
        // expects back.
        QTest::newRow("result") << QByteArray("echo '{\"progress\":40}'; "
                                              "echo '{\"result\":{\"body\":\"e30=\"}}'")
                                << "result";
        // Another operation's result, or one of the right kind that is malformed.
        QTest::newRow("a download's result")
            << QByteArray("echo '{\"result\":{}}'") << "not one of the operation";
        // Braces are outside the Base64 alphabet, so decoding has to refuse this body rather than
        // skip them.
        QTest::newRow("a body that is no Base64")
            << QByteArray("echo '{\"result\":{\"body\":\"{}\"}}'") << "not one of the operation";
        // A failure that names a known verdict arrives as an UpdateError, while "failed" in the
        // next row arrives as a PlatformError carrying the detail text.
        QTest::newRow("verdict")
            << QByteArray("echo '{\"failure\":\"invalidDownload\",\"detail\":\"status 404\"}'")
            << "invalidDownload";
        QTest::newRow("plain failure")
            << QByteArray("echo '{\"failure\":\"failed\",\"detail\":\"TLS handshake failed\"}'")
            << "TLS handshake failed";
        // Progress alone is no answer: the shell kills itself after one step, and the call still
        // fails.
        QTest::newRow("crash") << QByteArray("echo '{\"progress\":1}'; kill -SEGV $$")
                               << "ended without an answer";
        // A clean exit code does not stand in for an answer.
        QTest::newRow("silent end") << QByteArray("exit 0") << "ended without an answer";
        QTest::newRow("garbage") << QByteArray("echo 'Segmentation fault'") << "no answer";
        // Sends 200000 bytes without a line feed and then stays alive, so the error has to come
        // from the length of the line and not from the helper's end.
        QTest::newRow("endless line")
            << QByteArray("head -c 200000 /dev/zero | tr '\\000' x; sleep 20") << "too long";
        // Without a line feed the text never becomes a message, so the end of the helper decides.
        QTest::newRow("half a line, then nothing")
            << QByteArray("printf '{\"result\":'") << "ended without an answer";
    }
    void answersAndMisbehaviour() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // The row's name serves as the file name, giving each row its own program. Its spaces and
        // apostrophes do no harm, as the path is not passed through a shell.
        const auto outcome =
            call(helper(QString::fromLatin1(QTest::currentDataTag()), body), manifestRequest());
        if (expected == "result") {
            QVERIFY2(outcome.result, qPrintable(outcome.platformError));
            QCOMPARE(outcome.result->body, QByteArray("{}"));
            QCOMPARE(outcome.progress, QList<int>{40});
        } else if (expected == "invalidDownload") {
            QCOMPARE(outcome.verdict, UpdateError::invalidDownload);
        } else {
            // The remaining rows are plain failures: neither a result nor a verdict, only an error
            // text with the expected part.
            QVERIFY(!outcome.result);
            QVERIFY(!outcome.verdict);
            QVERIFY2(outcome.platformError.contains(expected), qPrintable(outcome.platformError));
        }
    }

    // A helper that hangs is ended with everything it started at the deadline, or as soon as
    // the object whose operation it is goes away: the waiting task then ends too.
    void hangEndsAtTheDeadlineOrWithItsOwner_data() {
        QTest::addColumn<bool>("ownerDropped");
        QTest::addColumn<QString>("expected");
        QTest::newRow("deadline") << false << "deadline";
        QTest::newRow("owner dropped") << true << "dropped";
    }
    void hangEndsAtTheDeadlineOrWithItsOwner() {
        QFETCH(bool, ownerDropped);
        QFETCH(QString, expected);
        const QString pidFile = dir.filePath("sleeper.pid");
        // Both rows use the same path, and a number left by the first would otherwise be taken for
        // the second's sleeper.
        QFile::remove(pidFile);
        // The sleeper is a child of the shell, so ending the shell alone would leave it running.
        // $! is its process number, and wait keeps the shell alive beside it.
        const QString hanging =
            helper("hang", "sleep 30 & echo $! > '" + QFile::encodeName(pidFile) + "'; wait");
        auto* owner = new QObject;
        std::chrono::milliseconds deadline(500);
        if (ownerDropped) {
            // Far beyond the time limit checked below, so only the loss of the owner can end the
            // call in time. The timer fires in the event loop that call() runs.
            deadline = std::chrono::seconds(30);
            QTimer::singleShot(500, this, [owner] { delete owner; });
        }
        QElapsedTimer elapsed;
        elapsed.start();
        const auto outcome = call(hanging, manifestRequest(), deadline, owner);
        // In the other row the timer has already deleted the owner.
        if (!ownerDropped)
            delete owner;
        // Above the 500 ms after which either row should end, and far below the 30 seconds of the
        // sleeper and of the longer deadline.
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(outcome.platformError.contains(expected), qPrintable(outcome.platformError));
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 sleeper = file.readAll().trimmed().toLongLong();
        // An empty or unreadable number converts to 0 and is refused here.
        QVERIFY(sleeper > 0);
        // Polled, since the sleeper may take a moment to disappear after it is ended.
        QTRY_VERIFY(!running(sleeper));
    }

    // The password reaches the helper on its standard input only.
    void passwordTravelsOnStandardInput() {
        const QString seen = dir.filePath("seen");
        const QString arguments = dir.filePath("arguments");
        // Records what the helper can see, the request line and its own arguments from /proc, and
        // then answers with two tokens of 32 characters so that the call succeeds.
        const QString echoing =
            helper("echoing", "printf '%s\\n' \"$line\" > '" + QFile::encodeName(seen) +
                                  "'; cat /proc/$$/cmdline > '" + QFile::encodeName(arguments) +
                                  "'; echo '{\"result\":{\"write_token\":\"" + QByteArray(32, 'w') +
                                  "\",\"worker_token\":\"" + QByteArray(32, 'k') + "\"}}'");
        HelperRequest request;
        request.operation = HelperRequest::Operation::pair;
        request.origin = QStringLiteral("https://localhost:8443");
        request.password = QStringLiteral("correct horse battery staple");
        const auto outcome = call<PairResult>(echoing, request);
        QVERIFY2(outcome.result, qPrintable(outcome.platformError));
        QCOMPARE(outcome.result->tokens.workerToken, QString(32, 'k'));
        QFile line(seen);
        QVERIFY(line.open(QIODevice::ReadOnly));
        // Reads the recorded line with the protocol's own parser, which shows that the password
        // arrived whole and in its proper field.
        const std::optional<HelperRequest> got = parseHelperRequest(line.readAll());
        QVERIFY(got);
        QCOMPARE(got->password, QStringLiteral("correct horse battery staple"));
        QFile argv(arguments);
        QVERIFY(argv.open(QIODevice::ReadOnly));
        // One word is enough to look for, so even a part of the password among the arguments would
        // be found.
        QVERIFY(!argv.readAll().contains("horse"));
        QVERIFY(!qEnvironmentVariable("PATH").contains("horse"));
    }

    void aHelperThatCannotStartFails() {
        // Nothing is ever written under this name, so the start itself fails, and the call has to
        // report that instead of waiting for its deadline.
        const auto outcome = call(dir.filePath("missing"), manifestRequest());
        QVERIFY2(outcome.platformError.startsWith("cannot launch"),
                 qPrintable(outcome.platformError));
    }
};

// No display is needed; the QCoreApplication created here supplies the event loop that qWaitFor
// and the timers run on.
QTEST_GUILESS_MAIN(FetchHelperClientTest)
#include "test_fetch_helper_client.moc"
