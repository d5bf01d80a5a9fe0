// The stand-in console and its test helper, checked with Qt's own HTTPS client the way the
// agent talks to the web console: the development origin, trust in the development CA, and
// redirects left to the caller.
#include "app/built_constants.h"
#include "support/stand_in_console.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString manifestPath = QStringLiteral("/updates/mac/latest.json");
const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");
// Milliseconds, an upper bound on each wait rather than a delay: a wait returns as soon as its
// condition holds.
constexpr int patience = 20'000;

// A file that cannot be opened gives the same empty array as an empty file, so a caller has to
// check for emptiness before it compares the bytes.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class StandInConsoleTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInConsole> console;
    QNetworkAccessManager network;
    // Length of the console's request log when the current test began. One console serves the
    // whole run and its log keeps growing, so this index is what separates one test's requests
    // from those before it.
    qsizetype logged = 0;

    // The caller owns the reply, and the tests put it in a unique_ptr at once. The development CA
    // is added to the system's certificates on this request alone, so a second console can be
    // reached with its own CA file through the same manager.
    QNetworkReply* get(const QString& url, const QString& caFile) {
        QNetworkRequest request{QUrl(url)};
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                              QSslCertificate::fromPath(caFile));
        request.setSslConfiguration(ssl);
        // Qt 6 follows redirects by default. Without the manual policy answerFaults would see the
        // answer of the redirect's target instead of the 3xx status and its Location header.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        return network.get(request);
    }
    QNetworkReply* get(const QString& path) {
        return get(console->origin() + path, console->caFile());
    }

    // The state is checked before the spy is made because finished is emitted once: a spy on a
    // reply that has already ended would wait out the full patience and report failure. Returns
    // false on a timeout.
    static bool finish(QNetworkReply* reply) {
        return reply->isFinished() || QSignalSpy(reply, &QNetworkReply::finished).wait(patience);
    }
    // Gives 0 where no HTTP status arrived at all, since an invalid QVariant converts to 0.
    static int status(QNetworkReply* reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // (method, path, status, bytes) of the requests logged since init().
    QList<QVariantList> newRequests() const {
        QList<QVariantList> result;
        const QList<QJsonObject> lines = console->requests();
        // Starts at the index taken by init(), so with 5 lines logged before the test, the sixth
        // line is the first one returned.
        for (qsizetype i = logged; i < lines.size(); ++i)
            result.append({lines[i]["method"].toString(), lines[i]["path"].toString(),
                           lines[i]["status"].toInt(), lines[i]["bytes"].toInteger()});
        return result;
    }

private slots:
    // The order matters: the console has to run before a release is published to it, and the tests
    // after this one expect release 2.4.5 to be there.
    void initTestCase() {
        console = std::make_unique<StandInConsole>();
        QVERIFY2(console->start(), "the stand-in console did not start");
        QVERIFY(console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        // What the agent's development build is compiled to reach and trust.
        QCOMPARE(console->origin(), builtConstants().website);
        // Canonical paths resolve symbolic links and "..", so two spellings of the same CA file
        // compare equal.
        QCOMPARE(QFileInfo(console->caFile()).canonicalFilePath(),
                 QFileInfo(builtConstants().extraCaFile).canonicalFilePath());
    }
    void cleanupTestCase() { console.reset(); }
    // Faults set by one test would otherwise still shape the answers in the next. The log is
    // measured last, so anything logged up to this point is left out of newRequests().
    void init() {
        QVERIFY(console->clearFaults());
        logged = console->requests().size();
    }

    // Follows the path of an updater: fetch the manifest, decode its payload, then fetch the
    // archive from the URL found in it. Each field is held against the archive on the console's
    // disk.
    void manifestDescribesTheArchiveItServes() {
        std::unique_ptr<QNetworkReply> manifest(get(manifestPath));
        QVERIFY(finish(manifest.get()));
        QCOMPARE(manifest->error(), QNetworkReply::NoError);
        QCOMPARE(status(manifest.get()), 200);
        const QByteArray manifestBody = manifest->readAll();
        QCOMPARE(manifestBody, console->manifestBytes());

        const QJsonObject signedManifest = QJsonDocument::fromJson(manifestBody).object();
        // With this option malformed Base64 gives an empty array, which fails the version check
        // below; the default would skip the bad characters and decode the rest.
        const QByteArray payload =
            QByteArray::fromBase64(signedManifest["payload"].toString().toLatin1(),
                                   QByteArray::AbortOnBase64DecodingErrors);
        // 64 bytes is the length of an Ed25519 signature. Only the length is checked here, not
        // whether the signature holds.
        QCOMPARE(QByteArray::fromBase64(signedManifest["signature"].toString().toLatin1()).size(),
                 64);
        const QJsonObject release = QJsonDocument::fromJson(payload).object();
        const QByteArray zip =
            fileBytes(console->dataDirectory() + QStringLiteral("/releases/Tallowbay-2.4.5.zip"));
        // fileBytes() returns nothing for a missing archive, so this stops the size and hash
        // checks from running against no data.
        QVERIFY(!zip.isEmpty());
        QCOMPARE(release["version"].toString(), QStringLiteral("2.4.5"));
        QCOMPARE(release["url"].toString(), console->origin() + archivePath);
        QCOMPARE(release["size"].toInteger(), zip.size());
        QCOMPARE(release["sha256"].toString().toLatin1(),
                 QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
        QCOMPARE(release["minimum_macos"].toInteger(), 13);

        // Uses the manifest's own URL, not archivePath, so the address given to clients is shown
        // to work.
        std::unique_ptr<QNetworkReply> archive(get(release["url"].toString(), console->caFile()));
        QVERIFY(finish(archive.get()));
        QCOMPARE(archive->error(), QNetworkReply::NoError);
        QCOMPARE(archive->readAll(), zip);

        QCOMPARE(newRequests(),
                 (QList<QVariantList>{{"GET", manifestPath, 200, manifestBody.size()},
                                      {"GET", archivePath, 200, zip.size()}}));
    }

    // Status and redirect faults arrive as they are; the redirect is not followed.
    void answerFaults_data() {
        // The rule goes to setFault() unchanged. The location is empty in the rows that do not
        // redirect.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("location");
        QTest::newRow("503") << manifestPath << QJsonObject{{"status", 503}} << 503 << QString();
        QTest::newRow("404 archive")
            << archivePath << QJsonObject{{"status", 404}} << 404 << QString();
        // This rule names no status, so the expected 302 is what a redirect gives by default; the
        // rows below set 301, 307 and 308 themselves.
        QTest::newRow("302 relative")
            << manifestPath << QJsonObject{{"redirect", "/updates/mac/moved.json"}} << 302
            << "/updates/mac/moved.json";
        QTest::newRow("301 to http")
            << manifestPath
            << QJsonObject{{"redirect", "http://localhost:8443/updates/mac/latest.json"},
                           {"status", 301}}
            << 301 << "http://localhost:8443/updates/mac/latest.json";
        QTest::newRow("307 to another host")
            << archivePath
            << QJsonObject{{"redirect", "https://127.0.0.1:8443" + archivePath}, {"status", 307}}
            << 307 << "https://127.0.0.1:8443" + archivePath;
        QTest::newRow("308 same host, explicit port")
            << archivePath
            << QJsonObject{{"redirect", "https://localhost:8443/updates/mac/other.zip"},
                           {"status", 308}}
            << 308 << "https://localhost:8443/updates/mac/other.zip";
    }
    void answerFaults() {
        QFETCH(QString, path);
        QFETCH(QJsonObject, rule);
        QFETCH(int, expectedStatus);
        QFETCH(QString, location);
        QVERIFY(console->setFault(path, rule));
        std::unique_ptr<QNetworkReply> reply(get(path));
        QVERIFY(finish(reply.get()));
        QCOMPARE(status(reply.get()), expectedStatus);
        // An absent header reads as an empty array, which equals the empty location of the 503 and
        // 404 rows.
        QCOMPARE(QString::fromUtf8(reply->rawHeader("Location")), location);
        // A followed redirect would change the reply's URL and add a second request to the log;
        // this check and the count below rule out both.
        QCOMPARE(reply->url(), QUrl(console->origin() + path));
        const QList<QVariantList> requests = newRequests();
        QCOMPARE(requests.size(), 1);
        // Only method, path and status are compared, as the length of the answer's body is not
        // part of the rule.
        QCOMPARE(requests[0].mid(0, 3), (QVariantList{"GET", path, expectedStatus}));
    }

    void stallEndsWhenTheClientAborts() {
        QVERIFY(console->setFault(archivePath, {{"stall_after", 4096}}));
        std::unique_ptr<QNetworkReply> reply(get(archivePath));
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() >= 4096, patience);
        // Reaching 4096 bytes does not prove a stall. After another second the reply must still be
        // open and hold exactly 4096 bytes.
        QTest::qWait(1000);
        QVERIFY(!reply->isFinished());
        QCOMPARE(reply->bytesAvailable(), 4096);
        QVERIFY(!console->output().contains(QLatin1String("stall_after")));
        reply->abort();
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        // abort() ends the reply on the client's side at once, but the console is another process
        // and notices later, so its output is polled.
        QTRY_VERIFY_WITH_TIMEOUT(console->output().contains(QLatin1String("the client went away")),
                                 patience);
        QCOMPARE(newRequests(), (QList<QVariantList>{{"GET", archivePath, 200, 4096}}));
    }

    // The status line arrives before the connection is cut, so the reply still says 200. Only its
    // error tells a client that the download is incomplete.
    void dropGivesATransportError() {
        QVERIFY(console->setFault(archivePath, {{"drop_after", 4096}}));
        std::unique_ptr<QNetworkReply> reply(get(archivePath));
        QVERIFY(finish(reply.get()));
        QCOMPARE(status(reply.get()), 200);
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
        QCOMPARE(newRequests(), (QList<QVariantList>{{"GET", archivePath, 200, 4096}}));
    }

    // A console on a free port keeps its own data: nothing is published there.
    void secondConsoleOnAFreePort() {
        // Port 0 asks for any free port, so this console can run beside the shared one.
        StandInConsole other(0);
        QVERIFY(other.start());
        QVERIFY(other.port() != console->port());
        QVERIFY(other.dataDirectory() != console->dataDirectory());
        std::unique_ptr<QNetworkReply> reply(get(other.origin() + manifestPath, other.caFile()));
        QVERIFY(finish(reply.get()));
        QCOMPARE(status(reply.get()), 404);
        QCOMPARE(other.requests().size(), 1);
        // This reads the shared console's log, which must show that the request went to the other
        // console only.
        QCOMPARE(newRequests(), QList<QVariantList>());
    }
};

QTEST_GUILESS_MAIN(StandInConsoleTest)
#include "test_stand_in_console.moc"
