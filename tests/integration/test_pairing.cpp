// Pairing against the stand-in web console over real HTTPS on the development origin: both
// configuration files as written on success, every failure leaving them as they were, the
// session's cookie store, and what the agent asks of the supervisor afterwards. Services are
// started through a recording stand-in interpreter (ServiceSandbox), so a launch shows that
// `tick` ran.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "network/answer_limit.h"
#include "network/pairing_session.h"
#include "support/agent_process_sandbox.h"
#include "support/fixture_bundles.h"
#include "support/service_sandbox.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSslCertificate>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString origin = builtConstants().website;
const QString loginPath = QStringLiteral("/admin/login");
const QString pairPath = QStringLiteral("/admin/mac/pair");
// Doubles as the mark of a pairing still under way: pairWith() and the oversized-answer loop wait
// for the note to differ from it. These texts are compared exactly, so a new wording in the agent
// has to be repeated here.
const QString pairingText = QStringLiteral("正在通过 HTTPS 配对…");
const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");
const QString failedText =
    QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");
const QString noPasswordText = QStringLiteral("请输入网页管理密码。");

QByteArray sha256Hex(const QString& text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// One string per request, such as "POST /admin/login 200". One console serves the whole test class
// and its log keeps growing, so callers note the length beforehand and compare what follows, or
// look at the tail.
QStringList loggedPaths(const StandInConsole& console) {
    QStringList paths;
    for (const QJsonObject& line : console.requests())
        paths.append(line.value("method").toString() + QStringLiteral(" ") +
                     line.value("path").toString() + QStringLiteral(" ") +
                     QString::number(line.value("status").toInt()));
    return paths;
}

// The settings window's two fields as pairing sees them: a password field and the note line.
struct Fields {
    // The agent is given the addresses of these members, so a Fields object has to stay alive for
    // as long as a pairing may still report to the note.
    explicit Fields(AppDelegate& agent) {
        password.setEchoMode(QLineEdit::Password);
        agent.password = &password;
        agent.note = &note;
    }
    QLineEdit password;
    QLabel note;
};

// Types text into the field, presses pair and waits for the final message.
void pairWith(ServiceSandbox& box, Fields& fields, const QString& text) {
    fields.password.setText(text);
    box.agent().pair();
    // Checked before the event loop runs again: pair() must have set the note and emptied the
    // field by the time it returns.
    QCOMPARE(fields.note.text(), pairingText);
    QVERIFY(fields.password.text().isEmpty());
    QVERIFY(!fields.password.isUndoAvailable()); // the typed text cannot come back
    // Either outcome ends the wait, and the caller compares the final text itself. 90 seconds is
    // longer than the 60-second transfer time-out, so a stalled transfer can still end in its
    // failure message. The check macros return from this helper only, not from the calling test.
    QTRY_VERIFY_WITH_TIMEOUT(fields.note.text() != pairingText, 90'000);
}

using Setup = std::function<void(ServiceSandbox&)>;

// The resident memory of this process now, in bytes.
qint64 residentBytes() {
    // The second number in statm is the resident set counted in pages: 1200 pages of 4096 bytes
    // are 4,915,200 bytes. An empty read splits into a single field and gives -1.
    const QList<QByteArray> fields = readFile(QStringLiteral("/proc/self/statm")).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// A pairing answer with two usable tokens, padded with blanks to exactly size bytes.
QString paddedPairingAnswer(qsizetype size) {
    // Two 43-character tokens make a body of 122 characters, all ASCII, so characters equal bytes.
    // size must be at least 122; the rest is filled with blanks, which JSON allows after the
    // closing brace, so the padding changes the length and not the content.
    QString body = QStringLiteral(R"({"write_token":"%1","worker_token":"%2"})")
                       .arg(QString(43, QLatin1Char('w')), QString(43, QLatin1Char('k')));
    return body + QString(size - body.size(), QLatin1Char(' '));
}

} // namespace

// Lets a std::function be a test data column, for addColumn and QFETCH. The macro specialises a Qt
// template, so it stands at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Setup)

class PairingTest : public QObject {
    Q_OBJECT

    StandInConsole console{8443};

private Q_SLOTS:
    void initTestCase() {
        // A failure here makes Qt Test skip the test functions, which would otherwise each fail
        // for the same cause: a different built-in origin or a console that did not start.
        QCOMPARE(origin, QStringLiteral("https://localhost:8443"));
        QVERIFY(console.start());
        QVERIFY(!console.adminPassword().isEmpty());
    }
    // Runs before each data row. Faults stay set on the shared console, so without this a rule
    // from one row would also shape the answers of the next.
    void init() { QVERIFY(console.clearFaults()); }

    void successWritesBothFilesAndStartsTheServices_data() {
        QTest::addColumn<QJsonObject>("worker");
        QTest::addColumn<QJsonObject>("expectedWorker");
        QTest::addColumn<bool>("withNote");
        // An empty worker object makes the test skip configure() for both files, so nothing is
        // there to merge with and the expected mode is the one pairing fills in by itself.
        QTest::newRow("fresh home: the configuration root is created")
            << QJsonObject{} << QJsonObject{{"mode", "workspace-write"}} << true;
        // The mode is a number on purpose: pairing has to carry the value over as it is, not check
        // or replace it. The endpoint and worker_token are missing from the expected object
        // because the test checks and removes them before comparing.
        QTest::newRow("merge: mode, provider and unknown keys stay, endpoint is replaced")
            << QJsonObject{{"endpoint", "https://old.example"},
                           {"worker_token", "old-token"},
                           {"mode", 7},
                           {"chat_provider", "deepseek"},
                           {"devkit_unknown", QJsonArray{1, "x"}}}
            << QJsonObject{{"mode", 7},
                           {"chat_provider", "deepseek"},
                           {"devkit_unknown", QJsonArray{1, "x"}}}
            << true;
        QTest::newRow("no settings window note: the files are written all the same")
            << QJsonObject{{"mode", "read-only"}} << QJsonObject{{"mode", "read-only"}} << false;
    }
    void successWritesBothFilesAndStartsTheServices() {
        QFETCH(QJsonObject, worker);
        QFETCH(QJsonObject, expectedWorker);
        QFETCH(bool, withNote);
        ServiceSandbox box;
        const QString root = configRoot();
        if (!worker.isEmpty()) {
            // The old metrics file gets an extra key to show the difference between the two files:
            // the worker file is merged, while metrics.json is written anew and must end up with
            // two keys.
            box.configure(Service::worker, worker);
            box.configure(Service::metrics, {{"endpoint", "https://old.example/v1/metrics"},
                                             {"write_token", "old"},
                                             {"extra", true}});
        }
        Fields fields(box.agent());
        // Detaches the label after Fields has attached it. The label then has to stay empty to the
        // end, which is why the text expected below is an empty string in this row.
        if (!withNote)
            box.agent().note = nullptr;
        // Tokens issued in earlier rows and tests are still listed, so the check below is for
        // growth by exactly one.
        const int issuedBefore = int(console.issuedWriteTokens().size());

        fields.password.setText(console.adminPassword());
        box.agent().pair();
        QVERIFY(fields.password.text().isEmpty());
        // Waits for the launch and not for the note, since one row has no note to watch. A launch
        // comes after the files are written, so they can be read from here on.
        QTRY_COMPARE_WITH_TIMEOUT(box.launches(Service::worker).size(), 1, 90'000);
        QTRY_COMPARE(box.launches(Service::metrics).size(), 1);
        QCOMPARE(fields.note.text(), withNote ? pairedText : QString());

        const QJsonObject metrics = readObject(configFilePath(root, Service::metrics));
        // QJsonObject returns its keys sorted, so the order in the file does not matter. The
        // comparison fails if the old "extra" key survives.
        QCOMPARE(metrics.keys(), (QStringList{"endpoint", "write_token"}));
        QCOMPARE(metrics.value("endpoint").toString(), origin + QStringLiteral("/v1/metrics"));
        const QString writeToken = metrics.value("write_token").toString();
        // The token is the one the console issued for this pairing.
        const QList<QJsonObject> issued = console.issuedWriteTokens();
        QCOMPARE(issued.size(), issuedBefore + 1);
        QCOMPARE(issued.last().value("write_token_sha256").toString().toLatin1(),
                 sha256Hex(writeToken));

        QJsonObject written = readObject(configFilePath(root, Service::worker));
        QCOMPARE(written.value("endpoint").toString(), origin);
        // 32 characters is the shortest token length taken; a failure row below shows 31 being
        // refused. Comparing it with the write token catches one token written into both files.
        QVERIFY(written.value("worker_token").toString().size() >= 32);
        QVERIFY(written.value("worker_token").toString() != writeToken);
        // These two values belong to this pairing and have just been checked. With them gone, the
        // rest must equal the expected object exactly, so both a lost key and an added one fail
        // the test.
        written.remove("endpoint");
        written.remove("worker_token");
        QCOMPARE(written, expectedWorker);

        // Octal modes: the folder and both files, which hold tokens, are open to their owner
        // alone.
        QCOMPARE(permissionBits(root), 0700);
        QCOMPARE(permissionBits(configFilePath(root, Service::worker)), 0600);
        QCOMPARE(permissionBits(configFilePath(root, Service::metrics)), 0600);
        // Hidden files are listed as well, so a temporary file left behind by writing would show
        // up here.
        QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"metrics.json", "voice-worker.json"}));
        // Takes the last two entries, as the log also holds earlier rows: with 10 entries, mid(8)
        // returns numbers 9 and 10.
        QCOMPARE(loggedPaths(console).mid(loggedPaths(console).size() - 2),
                 (QStringList{"POST /admin/login 200", "POST /admin/mac/pair 200"}));
        // The password was in the request body only: no file of the home holds it.
        QVERIFY(!anyFileHolds(box.home(), console.adminPassword().toUtf8()));
    }

    void failureLeavesBothFilesAsTheyWere_data() {
        // faults maps a console path to the rule given to setFault(). pairingSent tells whether
        // the row gets past the login, and so whether two requests or one are expected in the log.
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("pairingSent");
        const Setup none = [](ServiceSandbox&) {};
        const QString short31(31, QLatin1Char('s'));
        QTest::newRow("wrong password (401)") << QJsonObject{} << true << none << false;
        // 204 is a success status too, yet the login counts as done with 200 and nothing else, so
        // no pairing request may follow.
        QTest::newRow("login answers 204")
            << QJsonObject{{loginPath, QJsonObject{{"status", 204}}}} << false << none << false;
        QTest::newRow("login answers 401")
            << QJsonObject{{loginPath, QJsonObject{{"status", 401}}}} << false << none << false;
        QTest::newRow("pairing answer is not JSON")
            << QJsonObject{{pairPath, QJsonObject{{"body", "<html>maintenance</html>"}}}} << false
            << none << true;
        QTest::newRow("pairing answer has a boolean member")
            << QJsonObject{{pairPath, QJsonObject{{"json_members", QJsonObject{{"admin", true}}}}}}
            << false << none << true;
        QTest::newRow("pairing answer has a token of 31 characters")
            << QJsonObject{{pairPath,
                            QJsonObject{{"json_members", QJsonObject{{"write_token", short31}}}}}}
            << false << none << true;
        QTest::newRow("pairing answers 403")
            << QJsonObject{{pairPath, QJsonObject{{"status", 403}}}} << false << none << true;
        QTest::newRow("voice-worker.json cannot be written")
            << QJsonObject{} << false << Setup([](ServiceSandbox&) {
                   QFile::remove(configFilePath(configRoot(), Service::worker));
                   // Puts a folder with something in it where the file should go. A file cannot be
                   // renamed over it, and unlike a read-only mode this also holds when the tests
                   // run as root.
                   QDir().mkpath(configFilePath(configRoot(), Service::worker) + "/in-the-way");
               })
            << true;
        // metrics.json comes second: the worker file written just before is put back, so the
        // message's promise holds.
        QTest::newRow("metrics.json cannot be written, after voice-worker.json was")
            << QJsonObject{} << false << Setup([](ServiceSandbox&) {
                   QFile::remove(configFilePath(configRoot(), Service::metrics));
                   QDir().mkpath(configFilePath(configRoot(), Service::metrics) + "/in-the-way");
               })
            << true;
        // readJSON reads at most stateFileReadCap bytes: a bigger file would read back as {}.
        QTest::newRow("voice-worker.json would grow past what readJSON reads")
            << QJsonObject{} << false << Setup([](ServiceSandbox&) {
                   // The frame is 29 bytes long and index 8 lies between the quotes of "big". With
                   // stateFileReadCap - 69 letters inserted, the file is 40 bytes under the cap
                   // and still readable. Merging in the endpoint takes 36 bytes and a token of 32
                   // characters another 50, so the result would pass the cap and pairing must
                   // refuse to write it.
                   const QByteArray frame = R"({"big":"","mode":"read-only"})";
                   writeFile(configFilePath(configRoot(), Service::worker),
                             QByteArray(frame).insert(
                                 8, QByteArray(stateFileReadCap - 40 - frame.size(), 'b')));
               })
            << true;
        QTest::newRow("metrics.json cannot be written, no voice-worker.json before")
            << QJsonObject{} << false << Setup([](ServiceSandbox&) {
                   // Here undoing the first write means removing the file again: the snapshot is
                   // taken after this step and holds no voice-worker.json, so even an empty one
                   // left behind would fail the comparison.
                   QFile::remove(configFilePath(configRoot(), Service::worker));
                   QFile::remove(configFilePath(configRoot(), Service::metrics));
                   QDir().mkpath(configFilePath(configRoot(), Service::metrics) + "/in-the-way");
               })
            << true;
    }
    void failureLeavesBothFilesAsTheyWere() {
        QFETCH(QJsonObject, faults);
        QFETCH(bool, wrongPassword);
        QFETCH(Setup, setup);
        QFETCH(bool, pairingSent);
        ServiceSandbox box;
        // A worker file in a form of its own (indented, unsorted), so that putting it back
        // means its very bytes; and a metrics file with a key pairing would drop.
        writeFile(configFilePath(configRoot(), Service::worker),
                  "{\n  \"mode\": \"read-only\",\n  \"endpoint\": \"https://old.example\"\n}\n");
        writeFile(configFilePath(configRoot(), Service::metrics),
                  R"({"write_token": "old", "endpoint": "x", "extra": 1})");
        // Runs after the two default files are written, because some rows delete or overwrite
        // them, and before the snapshot, so that the row's own changes count as the state to
        // preserve.
        setup(box);
        for (auto it = faults.begin(); it != faults.end(); ++it)
            QVERIFY(console.setFault(it.key(), it.value().toObject()));
        const auto before = treeSnapshot(box.home());
        const qsizetype logged = console.requests().size();

        Fields fields(box.agent());
        pairWith(box, fields,
                 wrongPassword ? QStringLiteral("not the password") : console.adminPassword());
        QCOMPARE(fields.note.text(), failedText);
        // The whole home is compared, not just the two files, so a leftover temporary file or a
        // new folder fails the test as well.
        QVERIFY(treeSnapshot(box.home()) == before);
        QVERIFY(box.launches(Service::worker).isEmpty());
        QVERIFY(box.launches(Service::metrics).isEmpty());
        const QStringList requests = loggedPaths(console).mid(logged);
        // A failed login must stop the exchange: one request in the log means that pairing was not
        // even tried.
        QCOMPARE(requests.size(), pairingSent ? 2 : 1);
        QVERIFY(requests.first().startsWith("POST /admin/login "));
        if (pairingSent)
            QVERIFY(requests.last().startsWith("POST /admin/mac/pair "));
    }

    // A console behind a load balancer may move login and pairing with a 307 or 308 to its own
    // origin: followed, with the same method and body (the moved login needs the password, the
    // moved pairing the session cookie), at most five times. Any other redirect is an answer
    // other than 200; as every origin named here is this console, a followed one would show in
    // its log: the password never leaves the origin.
    void onlyRedirectsOfTheOriginKeepingTheMethodAreFollowed_data() {
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QStringList>("requests");
        const QString movedLogin = QStringLiteral("/admin/lb/login");
        const QString movedPair = QStringLiteral("/admin/lb/mac/pair");
        const auto moved = [](const QString& to, int status) {
            return QJsonObject{{"redirect", to}, {"status", status}};
        };
        // route_as lets the moved paths answer like the real login and pairing. A redirect that is
        // followed can therefore succeed, and a refused one fails because it was refused and not
        // because its target is missing.
        const QJsonObject aliases{{movedLogin, QJsonObject{{"route_as", loginPath}}},
                                  {movedPair, QJsonObject{{"route_as", pairPath}}}};
        // Adds the two aliases to a row's rules. insert() replaces an existing key, so a row could
        // override an alias. A row that moves the login ends up with three rules: its own and both
        // aliases.
        const auto with = [&aliases](const QJsonObject& faults) {
            QJsonObject all = aliases;
            for (auto it = faults.begin(); it != faults.end(); ++it)
                all.insert(it.key(), it.value());
            return all;
        };
        const QString login = "POST " + loginPath;
        const QString pair = "POST " + pairPath;

        QTest::newRow("login 308, relative")
            << with({{loginPath, moved(movedLogin, 308)}}) << true
            << QStringList{login + " 308", "POST " + movedLogin + " 200", pair + " 200"};
        QTest::newRow("login 307, absolute")
            << with({{loginPath, moved(origin + movedLogin, 307)}}) << true
            << QStringList{login + " 307", "POST " + movedLogin + " 200", pair + " 200"};
        QTest::newRow("pairing 308")
            << with({{pairPath, moved(movedPair, 308)}}) << true
            << QStringList{login + " 200", pair + " 308", "POST " + movedPair + " 200"};
        // Login to 1, 2, 3, 4 and then the moved login are five redirects, the most that are
        // followed. They take six requests, and the pairing request makes the seventh line.
        QTest::newRow("five hops")
            << with({{loginPath, moved("/admin/lb/1", 308)},
                     {"/admin/lb/1", moved("/admin/lb/2", 307)},
                     {"/admin/lb/2", moved("/admin/lb/3", 308)},
                     {"/admin/lb/3", moved("/admin/lb/4", 308)},
                     {"/admin/lb/4", moved(movedLogin, 308)}})
            << true << QStringList{login + " 308",         "POST /admin/lb/1 307",
                                   "POST /admin/lb/2 308", "POST /admin/lb/3 308",
                                   "POST /admin/lb/4 308", "POST " + movedLogin + " 200",
                                   pair + " 200"};
        // The login redirects to itself without end. The first request and five followed redirects
        // give six log lines; the sixth 308 is not followed, and pairing is not sent.
        QTest::newRow("a sixth hop is refused") << with({{loginPath, moved(loginPath, 308)}})
                                                << false << QStringList(6, login + " 308");
        QTest::newRow("login 308 to another host")
            << with({{loginPath, moved("https://127.0.0.1:8443" + movedLogin, 308)}}) << false
            << QStringList{login + " 308"};
        QTest::newRow("login 307 to plain HTTP")
            << with({{loginPath, moved("http://localhost:8443" + movedLogin, 307)}}) << false
            << QStringList{login + " 307"};
        QTest::newRow("login 308 to another port")
            << with({{loginPath, moved("https://localhost:9443" + movedLogin, 308)}}) << false
            << QStringList{login + " 308"};
        // After a 302, clients commonly repeat a POST as a GET. It is refused even though the
        // target is on the same origin.
        QTest::newRow("login 302 of the origin: the method would change")
            << with({{loginPath, moved(movedLogin, 302)}}) << false << QStringList{login + " 302"};
        QTest::newRow("pairing 307 to another host")
            << with({{pairPath, moved("https://127.0.0.1:8443" + movedPair, 307)}}) << false
            << QStringList{login + " 200", pair + " 307"};
    }
    void onlyRedirectsOfTheOriginKeepingTheMethodAreFollowed() {
        QFETCH(QJsonObject, faults);
        QFETCH(bool, paired);
        QFETCH(QStringList, requests);
        ServiceSandbox box;
        for (auto it = faults.begin(); it != faults.end(); ++it)
            QVERIFY(console.setFault(it.key(), it.value().toObject()));
        const qsizetype logged = console.requests().size();
        Fields fields(box.agent());
        pairWith(box, fields, console.adminPassword());
        // Compares the complete list of new requests, so an additional hop, a repeated request or
        // one sent to a refused target fails here, whatever the note says.
        QCOMPARE(loggedPaths(console).mid(logged), requests);
        if (!paired) {
            QCOMPARE(fields.note.text(), failedText);
            // This sandbox began without a configuration, so the mere presence of metrics.json
            // would mean that a refused pairing had written something.
            QVERIFY(!QFileInfo::exists(configFilePath(configRoot(), Service::metrics)));
            return;
        }
        QCOMPARE(fields.note.text(), pairedText);
        QCOMPARE(
            sha256Hex(readObject(configFilePath(configRoot(), Service::metrics))
                          .value("write_token")
                          .toString()),
            console.issuedWriteTokens().last().value("write_token_sha256").toString().toLatin1());
    }

    // Both answers are tiny by nature; a larger one is cut off as soon as it shows, refused,
    // and nothing is written. The agent's memory is watched throughout: it must not grow with
    // what the console sends.
    void oversizedAnswersAreRefused_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("login answer that never ends")
            << loginPath << QJsonObject{{"endless", true}} << false;
        QTest::newRow("pairing answer that never ends")
            << pairPath << QJsonObject{{"endless", true}} << false;
        // 256 MiB is far beyond the 100 MiB of growth allowed below, so an agent that buffered the
        // answer before checking its size would fail on memory too.
        QTest::newRow("pairing answer declaring 256 MiB")
            << pairPath << QJsonObject{{"extra_bytes", 256 * 1024 * 1024}} << false;
        QTest::newRow("pairing answer with a 1 MiB token")
            << pairPath
            << QJsonObject{{"json_members",
                            QJsonObject{{"write_token", QString(1024 * 1024, QLatin1Char('t'))}}}}
            << false;
        // This row and the next differ by a single blank: the same tokens are accepted at
        // maximumPairingAnswerBytes and refused one byte above it. That pins the limit as
        // inclusive and shows that size alone decides.
        QTest::newRow("pairing answer of the largest size read")
            << pairPath
            << QJsonObject{{"status", 200},
                           {"body", paddedPairingAnswer(maximumPairingAnswerBytes)}}
            << true;
        QTest::newRow("pairing answer one byte larger")
            << pairPath
            << QJsonObject{{"status", 200},
                           {"body", paddedPairingAnswer(maximumPairingAnswerBytes + 1)}}
            << false;
    }
    void oversizedAnswersAreRefused() {
        QFETCH(QString, path);
        QFETCH(QJsonObject, rule);
        QFETCH(bool, accepted);
        ServiceSandbox box;
        // Gives the refused rows an existing file to protect; the snapshot below would otherwise
        // show only that nothing was created.
        writeFile(configFilePath(configRoot(), Service::worker), R"({"mode":"read-only"})");
        QVERIFY(console.setFault(path, rule));
        const auto before = treeSnapshot(box.home());
        Fields fields(box.agent());
        fields.password.setText(console.adminPassword());

        // Measured before pair() is called, so that the growth counts whatever the exchange
        // allocates. The figure is for the whole process, test code included, which is one reason
        // for a generous allowance.
        const qint64 startBytes = residentBytes();
        qint64 peakBytes = startBytes;
        QElapsedTimer elapsed;
        elapsed.start();
        box.agent().pair();
        // Given up early when memory runs away, so that a failure costs little.
        constexpr qint64 allowedGrowth = 100 * 1024 * 1024;
        // Ends at the final message, after 90 seconds or at 100 MiB of growth. In the last two
        // cases the note may still read as under way, and the checks after the loop report the
        // failure.
        while (fields.note.text() == pairingText && elapsed.elapsed() < 90'000 &&
               peakBytes - startBytes < allowedGrowth) {
            // Waiting here also runs the event loop, without which the transfer could not advance.
            // Memory is sampled about every 10 ms.
            QTest::qWait(10);
            peakBytes = std::max(peakBytes, residentBytes());
        }
        qInfo("answered in %lld ms; resident memory grew by at most %lld KiB",
              static_cast<long long>(elapsed.elapsed()),
              static_cast<long long>((peakBytes - startBytes) / 1024));
        QVERIFY2(peakBytes - startBytes < allowedGrowth,
                 qPrintable(QString::number((peakBytes - startBytes) >> 20) + " MiB"));
        if (accepted) {
            QCOMPARE(fields.note.text(), pairedText);
            // The token consists of the 43 letters that paddedPairingAnswer() put in, so the
            // padded body itself was parsed and stored.
            QCOMPARE(
                readObject(configFilePath(configRoot(), Service::metrics)).value("write_token"),
                QJsonValue(QString(43, QLatin1Char('w'))));
            return;
        }
        QCOMPARE(fields.note.text(), failedText);
        QVERIFY(treeSnapshot(box.home()) == before);
        QVERIFY(box.launches(Service::worker).isEmpty());
        // Cut off on arrival: the 60-second time-out only ends a transfer that stands still.
        QVERIFY2(elapsed.elapsed() < 30'000, qPrintable(QString::number(elapsed.elapsed())));
    }

    void emptyPasswordSendsNothingButBlanksAreSent() {
        ServiceSandbox box;
        const qsizetype logged = console.requests().size();
        box.agent().pair(); // no settings window yet: nothing at all
        Fields fields(box.agent());
        box.agent().pair();
        QCOMPARE(fields.note.text(), noPasswordText);
        // Gives a request sent by mistake time to reach the console's log before its length is
        // compared.
        QTest::qWait(200);
        QCOMPARE(console.requests().size(), logged);

        // Not trimmed: blanks are a password like any other, refused by the console.
        pairWith(box, fields, QStringLiteral("   "));
        QCOMPARE(fields.note.text(), failedText);
        QCOMPARE(loggedPaths(console).mid(logged), QStringList{"POST /admin/login 401"});
    }

    void secondPairingSendsNoCookieOfTheFirst() {
        ServiceSandbox box;
        Fields fields(box.agent());
        pairWith(box, fields, console.adminPassword());
        QCOMPARE(fields.note.text(), pairedText);
        // Taken after the first pairing, so it holds that pairing's tokens: the failed second
        // attempt must leave them in place.
        const auto paired = treeSnapshot(configRoot());

        // The login now answers 200 without setting a cookie: only a cookie kept from the
        // first pairing could get the pairing request through.
        QVERIFY(console.setFault(loginPath, {{"status", 200}}));
        const qsizetype logged = console.requests().size();
        pairWith(box, fields, console.adminPassword());
        QCOMPARE(fields.note.text(), failedText);
        // The faked login passes, and the 401 then comes from the console itself, because the
        // pairing request carried no session cookie.
        QCOMPARE(loggedPaths(console).mid(logged),
                 (QStringList{"POST /admin/login 200", "POST /admin/mac/pair 401"}));
        QVERIFY(treeSnapshot(configRoot()) == paired);
    }

    void slowAnswerKeepsTheMainThreadFree() {
        ServiceSandbox box;
        Fields fields(box.agent());
        QVERIFY(console.setFault(pairPath, {{"delay_seconds", 1.5}}));
        fields.password.setText(console.adminPassword());
        QElapsedTimer elapsed;
        elapsed.start();
        box.agent().pair();
        const qint64 started = elapsed.elapsed();
        QCOMPARE(fields.note.text(), pairingText); // pair() only starts the task
        // A timer started now keeps firing while the answer is due: the loop is free.
        int timerFirings = 0;
        QTimer timer;
        // In 1.5 seconds a 100 ms timer is due about 15 times. Asking for 8 leaves room for a busy
        // machine and still fails if the main thread is blocked for the length of the delay.
        connect(&timer, &QTimer::timeout, this, [&] { ++timerFirings; });
        timer.start(100);
        QTRY_COMPARE_WITH_TIMEOUT(fields.note.text(), pairedText, 90'000);
        QVERIFY(elapsed.elapsed() >= 1500);
        QVERIFY2(timerFirings >= 8, qPrintable(QString::number(timerFirings)));
        qInfo("pair() returned after %lld ms; paired after %lld ms (1500 ms of them the "
              "console's delay)",
              started, elapsed.elapsed());
    }

    void agentGoneWhilePairingWritesNothing() {
        auto box = std::make_unique<ServiceSandbox>();
        // Copied now because the sandbox is destroyed before the path is needed again.
        const QString home = box->home();
        Fields fields(box->agent());
        // The login is held back for 2 seconds, so its request is still in flight when the agent
        // is destroyed. The 2.5-second wait further down outlasts the delay, so an exchange that
        // was not cancelled would have its answer by then.
        QVERIFY(console.setFault(loginPath, {{"delay_seconds", 2}}));
        fields.password.setText(console.adminPassword());
        box->agent().pair();
        box.reset();
        // The request in flight is cancelled from the event loop; the task then ends.
        QTest::qWait(2500);
        QVERIFY(!QFileInfo::exists(home + "/.config/tallowbay"));
    }

    // The session on its own: the login's cookie is held in memory until close(), which
    // deletes it; a transfer that stalls past the time-out fails the exchange.
    void sessionCookiesAndTimeout() {
        // Drives one exchange to its end from ordinary code and returns whether it succeeded. On a
        // PlatformError, failure receives the error's own text; on an UpdateError it becomes
        // "refused", which lets the checks below tell a broken connection from an answer that was
        // turned down.
        const auto run = [](PairingSession& session, const QString& password,
                            QString* failure) -> bool {
            bool done = false;
            bool ok = false;
            // The coroutine uses the captures stored in this closure and the locals of run(), so
            // both must outlive it. For that reason the closure has a name, and a wait that runs
            // out ends in qFatal() and not in a return.
            auto task = [&]() -> QCoro::Task<> {
                try {
                    QCoro::Task<PairingTokens> exchanging = session.exchange(password);
                    (void)co_await exchanging;
                    ok = true;
                } catch (const PlatformError& error) {
                    *failure = QString::fromUtf8(error.what());
                } catch (const UpdateError&) {
                    *failure = QStringLiteral("refused");
                }
                done = true;
            };
            // A QCoro task starts running when it is called and goes on after the returned object
            // is dropped; done tells when it has finished.
            task();
            if (!QTest::qWaitFor([&] { return done; }, 90'000))
                qFatal("the pairing exchange never ended");
            return ok;
        };
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(console.caFile());

        PairingSession session(origin, ca);
        QString failure;
        QVERIFY2(run(session, console.adminPassword(), &failure), qPrintable(failure));
        // Looked at before close(): the exchange has ended, but the session still holds the
        // login's cookie, and it is close() that empties the store.
        QCOMPARE(session.cookies().size(), 1);
        QVERIFY(session.cookies().first().isHttpOnly());
        QVERIFY(session.cookies().first().isSecure());
        session.close();
        QVERIFY(session.cookies().isEmpty());

        // Without the development CA the console is not trusted.
        PairingSession untrusting(origin, {});
        QVERIFY(!run(untrusting, console.adminPassword(), &failure));
        // The failure must come from the connection: "refused" would mean that the console had
        // been talked to and its answer rejected.
        QVERIFY(failure != QLatin1String("refused"));

        // The console answers after 5 seconds and the session gives up after 500 ms. The 4-second
        // bound lies between the two, so staying below it shows that the time-out ended the
        // exchange and not the late answer.
        QVERIFY(console.setFault(loginPath, {{"delay_seconds", 5}}));
        PairingSession hurried(origin, ca, std::chrono::milliseconds(500));
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(!run(hurried, console.adminPassword(), &failure));
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(failure != QLatin1String("refused"));
    }
};

// Creates the application object before the test object. The line edit and label in Fields are
// widgets and cannot exist without it, and the coroutines need its event loop.
QTEST_MAIN(PairingTest)
#include "test_pairing.moc"
