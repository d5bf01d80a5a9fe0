// Pairing and the legacy import over configuration files that belong to another user (left by
// a run under sudo) while the kernel protects hard links (fs.protected_hardlinks): no second
// link to such a file can be made to keep it, and the writers replace it all the same. The
// agent's own code runs in a real process (tests/fixtures/config_writer) as root with every
// capability dropped, so that the kernel treats it as an ordinary user who owns the folder but
// not the files; pairing talks to the stand-in console on the development origin.
#include "app/built_constants.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString origin = builtConstants().website;
const QString metricsEndpoint = origin + QStringLiteral("/v1/metrics");
constexpr uid_t otherUser = 65534;

QByteArray bytesOf(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Writes bytes to path as a file of the other user that everyone may read (0644).
bool writeForeignFile(const QString& path, const QByteArray& bytes) {
    writeFile(path, bytes);
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), otherUser, otherUser) == 0 &&
           ::chmod(name.constData(), 0644) == 0;
}

uid_t ownerOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

} // namespace

class ForeignConfigurationTest : public QObject {
    Q_OBJECT

    StandInConsole console{8443};

    // Runs one operation of the writer without any capability; its exit code and output.
    std::pair<int, QString> runWriter(const QString& home, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("FIXTURE_ADMIN_PASSWORD"), console.adminPassword());
        environment.insert(QStringLiteral("FIXTURE_ROUNDS"), QStringLiteral("1"));
        QProcess writer;
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral("setpriv"),
                     QStringList{"--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all",
                                 "--", QStringLiteral(CONFIG_WRITER)} +
                         arguments);
        if (!writer.waitForFinished(60'000))
            return {-1, QStringLiteral("the writer did not finish")};
        return {writer.exitCode(), QString::fromUtf8(writer.readAllStandardOutput()).trimmed()};
    }

private Q_SLOTS:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("needs root, to make files of another user");
        if (readFile(QStringLiteral("/proc/sys/fs/protected_hardlinks")).trimmed() != "1")
            QSKIP("the kernel does not protect hard links here");
        QCOMPARE(origin, QStringLiteral("https://localhost:8443"));
        QVERIFY(console.start());
    }

    void writesOverAnotherUsersFiles_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("metricsInTheWay");
        QTest::newRow("pairing") << "pair" << false;
        QTest::newRow("legacy import") << "import" << false;
        // voice-worker.json cannot be kept, so it is written after metrics.json, whose failure
        // then leaves both files as they were, as the failure message says.
        QTest::newRow("pairing, metrics.json cannot be written") << "pair" << true;
    }
    void writesOverAnotherUsersFiles() {
        QFETCH(QString, operation);
        QFETCH(bool, metricsInTheWay);
        TempHome home;
        const QString root = configRoot();
        const QString workerFile = configFilePath(root, Service::worker);
        const QString metricsFile = configFilePath(root, Service::metrics);
        makeDirectories(root);
        const QJsonObject worker{{"mode", "read-only"},
                                 {"chat_provider", "deepseek"},
                                 {"worker_token", QString(40, QLatin1Char('w'))}};
        QVERIFY(writeForeignFile(workerFile, bytesOf(worker)));
        if (metricsInTheWay)
            QVERIFY(QDir().mkpath(metricsFile + QStringLiteral("/in-the-way")));
        else
            QVERIFY(writeForeignFile(metricsFile, R"({"endpoint":"x","write_token":"old"})"));

        QStringList arguments{operation};
        const QJsonObject legacy{{"endpoint", metricsEndpoint},
                                 {"write_token", QString(32, QLatin1Char('l'))},
                                 {"legacy_extra", 7}};
        if (operation == QLatin1String("import")) {
            const QString legacyFile = home.path() + QStringLiteral("/old/.private/config.json");
            writeFile(legacyFile, bytesOf(legacy));
            arguments << legacyFile << legacyFile;
        }
        const auto [exitCode, output] = runWriter(home.path(), arguments);

        if (metricsInTheWay) {
            QCOMPARE(exitCode, 1);
            QVERIFY2(output.startsWith(QStringLiteral("failed 配对失败。")), qPrintable(output));
            QCOMPARE(readFile(workerFile), bytesOf(worker));
            QCOMPARE(ownerOf(workerFile), otherUser);
            QVERIFY(QFileInfo(metricsFile).isDir());
            return;
        }
        QVERIFY2(exitCode == 0, qPrintable(output));
        const QJsonObject metrics = QJsonDocument::fromJson(readFile(metricsFile)).object();
        if (operation == QLatin1String("pair")) {
            const QJsonObject paired = QJsonDocument::fromJson(readFile(workerFile)).object();
            QCOMPARE(paired.value("endpoint").toString(), origin);
            QCOMPARE(paired.value("mode").toString(), QStringLiteral("read-only"));
            QCOMPARE(paired.value("chat_provider").toString(), QStringLiteral("deepseek"));
            QVERIFY(paired.value("worker_token") != worker.value("worker_token"));
            QCOMPARE(ownerOf(workerFile), ::geteuid());
            QCOMPARE(metrics.value("endpoint").toString(), metricsEndpoint);
            QVERIFY(metrics.value("write_token").toString().size() >= 32);
        } else {
            QCOMPARE(metrics, legacy);
            QCOMPARE(readFile(workerFile), bytesOf(worker)); // the import leaves it alone
        }
        QCOMPARE(ownerOf(metricsFile), ::geteuid());
        QCOMPARE(permissionBits(metricsFile), 0600);
        // Nothing is left beside the files: no kept link, no temporary file.
        QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"metrics.json", "voice-worker.json"}));
    }
};

QTEST_GUILESS_MAIN(ForeignConfigurationTest)
#include "test_foreign_configuration.moc"
