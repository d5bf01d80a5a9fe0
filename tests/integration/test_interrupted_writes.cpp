// Saving the settings, the legacy import and pairing killed at random moments: a real process
// (tests/fixtures/config_writer) runs the agent's own code in a loop and gets SIGKILL after a
// random delay. After every kill each configuration file holds its complete old or new
// content, the drain marker is absent or empty, and of the hidden working files only those of
// the last killed writer are left. Pairing talks to the stand-in console on the development
// origin.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/whole_files.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <signal.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString origin = builtConstants().website;
// Must stay below origin: variables in one source file are initialised in the order they are
// defined, so the other order would read origin before it is constructed.
const QString metricsEndpoint = origin + QStringLiteral("/v1/metrics");

// QJsonObject keeps its keys sorted, so two objects with equal content give the same bytes
// whatever the order of insertion. That is what lets the checks below compare files byte for byte.
QByteArray bytesOf(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A complete file of a pairing: exactly the keys given (with the token key's value a text of
// at least 32 characters), written in the canonical compact form.
std::function<bool(const QByteArray&)> pairedShape(QJsonObject fixed, QString tokenKey) {
    // Both values are captured by copy, because the returned function is called long after the
    // parameters are gone.
    return [fixed, tokenKey](const QByteArray& bytes) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        // An empty or cut-off file already fails here, as it does not parse.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return false;
        QJsonObject object = document.object();
        // take() removes the token from this copy, so what remains must equal fixed exactly, with
        // no key missing or added. An absent token gives an undefined value, which isString()
        // rejects. document still holds the token for the byte comparison.
        const QJsonValue token = object.take(tokenKey);
        return token.isString() && token.toString().size() >= 32 && object == fixed &&
               bytesOf(document.object()) == bytes;
    };
}

// An empty failure means the round counts; the caller checks nothing else of it.
struct Round {
    bool wroteOnce = false;
    QString failure;
};

// Starts the writer, waits for its first completed operation, lets it go on for a random
// while and kills it.
Round killWriterAtRandom(const QStringList& arguments, const QProcessEnvironment& environment,
                         int maxDelayMicroseconds, QRandomGenerator& random) {
    QProcess writer;
    writer.setProcessEnvironment(environment);
    // Only standard error is passed through to the test's own output; standard output stays
    // readable here for the words the loop below looks for.
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(CONFIG_WRITER), arguments);
    Round round;
    if (!writer.waitForStarted(10'000)) {
        round.failure = QStringLiteral("the writer did not start");
        return round;
    }
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    // Output is accumulated because a word may arrive split over two reads. Each wait lasts at
    // most 100 ms, so the 20 s limit and the writer's state are looked at again even when nothing
    // is printed.
    while (!output.contains("done") && !output.contains("failed") && clock.elapsed() < 20'000 &&
           writer.state() == QProcess::Running) {
        writer.waitForReadyRead(100);
        output += writer.readAllStandardOutput();
    }
    round.wroteOnce = output.contains("done");
    // The random delay starts only after a completed operation was seen, so the kill lands
    // somewhere in the writer's later repetitions.
    if (!round.wroteOnce)
        round.failure = QStringLiteral("no completed write: ") + QString::fromUtf8(output);
    else
        QThread::usleep(random.bounded(maxDelayMicroseconds));
    ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    // Waits for the killed process to be gone, so that the caller inspects files which no longer
    // change.
    writer.waitForFinished(10'000);
    return round;
}

struct Case {
    QStringList arguments;
    int rounds = 0;
    // Exclusive upper bound: 15'000 gives delays from 0 to 14'999 microseconds.
    int maxDelayMicroseconds = 0;
    // file → what counts as complete (old or new)
    QList<QPair<QString, std::function<bool(const QByteArray&)>>> files;
};

} // namespace

class InterruptedWritesTest : public QObject {
    Q_OBJECT

    StandInConsole console{8443};
    // Drawn once per run and shared by the data rows, each of which builds its own generator from
    // it; a row's delays therefore do not depend on which rows ran before.
    quint32 randomSeed = QRandomGenerator::global()->generate();

private Q_SLOTS:
    void initTestCase() {
        // Comes first because a failure in initTestCase keeps the test rows from running: a build
        // with another origin never gets as far as pairing.
        QCOMPARE(origin, QStringLiteral("https://localhost:8443"));
        QVERIFY(console.start());
        qInfo("random seed %u", randomSeed);
    }

    void killedWriterLeavesOldOrNew_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("rounds");
        QTest::addColumn<int>("maxDelayMicroseconds");
        QTest::newRow("saving the settings") << "save" << 100 << 15'000;
        QTest::newRow("legacy import") << "import" << 100 << 15'000;
        QTest::newRow("pairing") << "pair" << 60 << 80'000;
    }
    void killedWriterLeavesOldOrNew() {
        QFETCH(QString, operation);
        QFETCH(int, rounds);
        QFETCH(int, maxDelayMicroseconds);
        TempHome home;
        const QString root = configRoot();
        const QString workerFile = configFilePath(root, Service::worker);
        const QString metricsFile = configFilePath(root, Service::metrics);
        const QString token(40, QLatin1Char('t'));

        Case c;
        c.rounds = rounds;
        c.maxDelayMicroseconds = maxDelayMicroseconds;
        if (operation == QLatin1String("save")) {
            // devkit_unknown stands for a key the agent does not know. It is part of every
            // accepted content, so a save that dropped it would fail the check.
            const QJsonObject seed{{"worker_token", token},  {"endpoint", origin},
                                   {"mode", "read-only"},    {"chat_provider", "openai"},
                                   {"chat_model", "seeded"}, {"devkit_unknown", QJsonArray{1}}};
            atomicJSON(seed, workerFile);
            // Three contents are accepted: the seed, and the seed with model-a or model-b plus an
            // empty codex_binary. Any mixture of them matches none.
            QList<QByteArray> whole{bytesOf(seed)};
            for (const char* model : {"model-a", "model-b"}) {
                QJsonObject saved = seed;
                saved.insert("chat_model", QLatin1String(model));
                saved.insert("codex_binary", "");
                whole.append(bytesOf(saved));
            }
            // Only the operation's name is passed, so the model names expected above must be the
            // ones the writer saves by itself.
            c.arguments = {operation};
            c.files = {{workerFile, [whole](const QByteArray& b) { return whole.contains(b); }}};
        } else if (operation == QLatin1String("import")) {
            const QJsonObject worker{{"worker_token", token}, {"mode", "read-only"}};
            const QJsonObject seed{{"endpoint", metricsEndpoint}, {"write_token", "old"}};
            atomicJSON(worker, workerFile);
            atomicJSON(seed, metricsFile);
            QList<QByteArray> whole{bytesOf(seed)};
            for (const char* name : {"a", "b"}) {
                const QJsonObject legacy{{"endpoint", metricsEndpoint},
                                         {"write_token", QString(32, QLatin1Char(name[0]))},
                                         {"legacy_extra", QJsonArray{name, 7}}};
                const QString path = home.path() + QStringLiteral("/legacy-") +
                                     QLatin1String(name) + QStringLiteral("/.private/config.json");
                // The accepted content is the compact form, so an import that merely copied these
                // bytes would fail.
                writeFile(path, QJsonDocument(legacy).toJson()); // indented, as a user's file
                c.arguments.append(path);
                whole.append(bytesOf(legacy));
            }
            // The arguments become the operation followed by the paths of legacy a and b.
            c.arguments.prepend(operation);
            // The import must leave the worker file alone, so its list has a single entry.
            const QList<QByteArray> unchangedWorker{bytesOf(worker)};
            c.files = {{metricsFile, [whole](const QByteArray& b) { return whole.contains(b); }},
                       {workerFile, [unchangedWorker](const QByteArray& b) {
                            return unchangedWorker.contains(b);
                        }}};
        } else {
            const QJsonObject worker{{"mode", "read-only"}, {"chat_provider", "deepseek"}};
            const QJsonObject metrics{{"endpoint", "https://old.example/v1/metrics"},
                                      {"write_token", "old"}};
            atomicJSON(worker, workerFile);
            atomicJSON(metrics, metricsFile);
            // The old content is known byte for byte, but the new token is not known beforehand,
            // so the new content is checked by shape. The old write token, three characters long,
            // could not pass as a new one.
            const auto oldOr = [](QByteArray old, std::function<bool(const QByteArray&)> shape) {
                return [old, shape](const QByteArray& b) { return b == old || shape(b); };
            };
            QJsonObject pairedWorker = worker;
            pairedWorker.insert("endpoint", origin);
            c.arguments = {operation};
            c.files = {
                {workerFile, oldOr(bytesOf(worker), pairedShape(pairedWorker, "worker_token"))},
                {metricsFile, oldOr(bytesOf(metrics),
                                    pairedShape({{"endpoint", metricsEndpoint}}, "write_token"))}};
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("FIXTURE_ADMIN_PASSWORD"), console.adminPassword());
        // Created outside the loop so that each round draws a new delay.
        QRandomGenerator random(randomSeed);
        const QString drain = drainFilePath(sessionDirectory());

        int leftBehind = 0;
        QElapsedTimer clock;
        clock.start();
        // Nothing is seeded again between rounds: each writer starts from what the last kill left,
        // working files included.
        for (int round = 0; round < c.rounds; ++round) {
            const Round outcome =
                killWriterAtRandom(c.arguments, environment, c.maxDelayMicroseconds, random);
            QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
            // Each file is judged by itself, so a kill between the two writes of a pairing may
            // leave one file new and the other old.
            for (const auto& [path, isWhole] : c.files) {
                const QString problem = oldOrNew(path, isWhole);
                QVERIFY2(problem.isEmpty(), qPrintable(QString::number(round) + ": " + problem));
            }
            QVERIFY2(!QFileInfo::exists(drain) || QFileInfo(drain).size() == 0,
                     "a partly written drain marker");
            for (const QString& folder : {root, sessionDirectory()}) {
                const QString problem = workingFilesProblem(folder);
                QVERIFY2(problem.isEmpty(), qPrintable(QString::number(round) + ": " + problem));
            }
            // Adds one per round at most, even when both folders hold working files. The count is
            // only reported; a run with none still passes.
            leftBehind +=
                !workingFiles(root).isEmpty() || !workingFiles(sessionDirectory()).isEmpty();
        }
        qInfo("%d kills in %lld ms; %d of them left a working file for the next writer", c.rounds,
              static_cast<long long>(clock.elapsed()), leftBehind);

        // One more writer that ends by itself clears what the last kill left.
        environment.insert(QStringLiteral("FIXTURE_ROUNDS"), QStringLiteral("1"));
        // The loop's writers ran without FIXTURE_ROUNDS; this one has to finish within 20 s with
        // exit code 0.
        QProcess last;
        last.setProcessEnvironment(environment);
        last.start(QStringLiteral(CONFIG_WRITER), c.arguments);
        QVERIFY(last.waitForFinished(20'000));
        QCOMPARE(last.exitCode(), 0);
        for (const auto& [path, isWhole] : c.files)
            QVERIFY2(oldOrNew(path, isWhole).isEmpty(), qPrintable(oldOrNew(path, isWhole)));
        // Stricter than in the loop, where leftovers of the last killed writer are allowed: now
        // none may remain.
        QCOMPARE(workingFiles(root), QStringList());
        QCOMPARE(workingFiles(sessionDirectory()), QStringList());
    }
};

QTEST_GUILESS_MAIN(InterruptedWritesTest)
#include "test_interrupted_writes.moc"
