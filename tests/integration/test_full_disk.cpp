// A full disk: HOME is a small tmpfs of its own, filled up to its last few bytes, and the
// agent saves its settings, pairs with the stand-in console, imports a legacy configuration,
// confirms a probation, cuts a service log and stages an update. Each failing operation shows
// its fixed message, and nothing that was on the disk is lost, truncated or left over: the
// whole tree is as it was (the log apart, which the cut shortens to its kept tail in place).
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "core/state_files.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/fixture_bundles.h"
#include "support/private_mounts.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString origin = builtConstants().website;
const QString saveFailedText = QStringLiteral("保存失败，请检查钥匙串授权和配置目录写入权限。");
const QString pairingText = QStringLiteral("正在通过 HTTPS 配对…");
const QString pairFailedText =
    QStringLiteral("配对失败。请检查管理密码、网络或后台是否已更新；已有配置保持不变。");
const QString cannotImportText = QStringLiteral("无法导入配置。");
const QString receiptFailedText = QStringLiteral("启动自检确认失败，等待回退");
const QString checkUnavailableText = QStringLiteral("更新检查暂不可用，将自动重试");
const QString drainText = QStringLiteral("等待任务结束，暂不领取新任务…");
constexpr qint64 logBytes = 5'200'000;
constexpr qint64 keptBytes = 1'000'000;

// Bytes still free for an unprivileged writer on the file system of folder.
qint64 freeBytes(const QString& folder) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return -1;
    return static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
}

// Fills the file system of folder with one file until it refuses, then gives slack bytes
// back. Empty on success, otherwise what went wrong.
QString fillUp(const QString& folder, qint64 slack) {
    const QByteArray name = QFile::encodeName(folder + QStringLiteral("/filler"));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot create the filler");
    const QByteArray chunk(64 * 1024, 'f');
    qint64 written = 0;
    int error = 0;
    for (;;) {
        const ssize_t n = ::write(fd, chunk.constData(), static_cast<size_t>(chunk.size()));
        if (n < 0) {
            error = errno;
            break;
        }
        written += n;
    }
    const bool refused = error == ENOSPC;
    const bool gaveBack = slack == 0 || ::ftruncate(fd, written - slack) == 0;
    ::close(fd);
    if (!refused)
        return QStringLiteral("the file system never refused: ") + QString::number(error);
    return gaveBack ? QString() : QStringLiteral("cannot give space back");
}

// The agent in a HOME on a tmpfs of its own, with both services configured (started by
// nobody: the process seam reports a copy of each running), a legacy file to import, a
// probation in progress, an oversized service log and an empty staging area.
struct FullHome {
    explicit FullHome(qint64 size) {
        reason = mountScratch(home.path(), size);
        if (!reason.isEmpty())
            return;
        mounted = std::make_unique<ScopedMount>(home.path());
        processes.matching = [](const QStringList&, const QString&) { return QList<qint64>{1}; };
        atomicJSON(worker, configFilePath(configRoot(), Service::worker));
        atomicJSON(metrics, configFilePath(configRoot(), Service::metrics));
        legacy = home.path() + QStringLiteral("/old-collector/.private/config.json");
        writeFile(legacy, QJsonDocument(QJsonObject{{"endpoint", origin + "/v1/metrics"},
                                                    {"write_token", QString(40, 'n')}})
                              .toJson());
        atomicJSON({{"nonce", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                    {"version", builtConstants().version}},
                   handOverReceiptPath());
        for (const Service service : allServices)
            atomicJSON({{"at", clock.now()}, {"busy", false}}, statusFilePath(service));
        writeEmptyMarker(probationFilePath());
        for (qint64 line = 0; log.size() < logBytes; ++line)
            log += QByteArray::number(line).rightJustified(12, '0') + " service output\n";
        writeFile(logFilePath(Service::metrics), log);
        makeDirectories(stagingArea());

        agent =
            std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processes},
                                          builtConstants(), QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        agent->note = &note;
        agent->password = &password;
        agent->modelField = &model;
        agent->providerPopup = &provider;
        provider.addItems({QStringLiteral("DeepSeek"), QStringLiteral("OpenAI")});
        provider.setCurrentIndex(1);
        model.setText(QStringLiteral("gpt-new"));
        desktop.chosenFile = legacy;
    }
    ~FullHome() { agent.reset(); }

    TempHome home;
    QString reason;
    std::unique_ptr<ScopedMount> mounted;
    const QJsonObject worker{{"endpoint", origin},
                             {"worker_token", QString(40, 'w')},
                             {"mode", "workspace-write"},
                             {"chat_provider", "openai"},
                             {"chat_model", "gpt-old"}};
    const QJsonObject metrics{{"endpoint", origin + "/v1/metrics"},
                              {"write_token", QString(40, 'm')}};
    QString legacy;
    QByteArray log;
    FakeClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    FakeProcessControl processes;
    QLabel note;
    QLineEdit password;
    QLineEdit model;
    QComboBox provider;
    std::unique_ptr<AppDelegate> agent;
    bool sawStagingFolder = false;
};

// One operation on the full disk; returns the message it showed.
using Operation = std::function<QString(FullHome&, StandInConsole&)>;

// The update check, watching the staging area meanwhile: a staging folder would show that the
// download fitted and was accepted, and staging went on to unpack it.
QString checkForUpdate(FullHome& f, StandInConsole&) {
    f.agent->checkNow();
    const bool ended = QTest::qWaitFor(
        [&] {
            if (!QDir(stagingArea()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
                f.sawStagingFolder = true;
            return !f.agent->checking;
        },
        120'000);
    return ended ? f.agent->updateLine->text() : QStringLiteral("the check never ended");
}

} // namespace

Q_DECLARE_METATYPE(Operation)

class FullDiskTest : public QObject {
    Q_OBJECT

    StandInConsole console{8443};
    qint64 archiveBytes = 0;

private Q_SLOTS:
    void initTestCase() {
        // Before any thread starts: threads started later (the update channel's, the
        // staging's) share the private mounts.
        if (const QString reason = enterPrivateMountNamespace(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QCOMPARE(origin, QStringLiteral("https://localhost:8443"));
        QVERIFY(console.start());
        QVERIFY(console.publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR)));
        const QFileInfoList archives = QDir(console.dataDirectory() + QStringLiteral("/releases"))
                                           .entryInfoList({QStringLiteral("*.zip")}, QDir::Files);
        QCOMPARE(archives.size(), 1);
        archiveBytes = archives.first().size();
    }

    void failingWritesKeepEverything_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<qint64>("slack");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("updateCheck"); // asks the console for nothing but the manifest

        QTest::newRow("saving the settings") << Operation([](FullHome& f, StandInConsole&) {
            if (f.agent->saveTools())
                return QStringLiteral("saved");
            return f.note.text();
        }) << qint64(0) << saveFailedText << false;
        QTest::newRow("pairing") << Operation([](FullHome& f, StandInConsole& standIn) {
            f.password.setText(standIn.adminPassword());
            f.agent->pair();
            if (!QTest::qWaitFor([&] { return f.note.text() != pairingText; }, 60'000))
                return QStringLiteral("pairing never ended");
            return f.note.text();
        }) << qint64(0) << pairFailedText
                                 << false;
        QTest::newRow("legacy import") << Operation([](FullHome& f, StandInConsole&) {
            f.agent->importConfig();
            return f.desktop.alerts.join(QLatin1Char('|'));
        }) << qint64(0) << cannotImportText
                                       << false;
        QTest::newRow("ready receipt") << Operation([](FullHome& f, StandInConsole&) {
            // The hand-over receipt names this version: what launch marks as a probation run.
            f.agent->probation = true;
            f.agent->tick();
            return f.agent->updateLine->text();
        }) << qint64(0) << receiptFailedText
                                       << false;
        // Both fail before the download: the staging area cannot hold the archive and what it
        // may unpack to.
        QTest::newRow("staging, no room for the download")
            << Operation(checkForUpdate) << qint64(256 * 1024) << checkUnavailableText << true;
        QTest::newRow("staging, room for the download but not for unpacking")
            << Operation(checkForUpdate) << qint64(-1) << checkUnavailableText << true;
    }
    void failingWritesKeepEverything() {
        QFETCH(Operation, operation);
        QFETCH(qint64, slack);
        QFETCH(QString, message);
        QFETCH(bool, updateCheck);
        if (slack < 0) // the archive fits, with a little to spare
            slack = archiveBytes + 128 * 1024;
        FullHome f(32 * 1024 * 1024 + archiveBytes);
        if (!f.reason.isEmpty())
            QSKIP(qPrintable(f.reason));
        QVERIFY(console.clearFaults());
        const QString filled = fillUp(f.home.path(), slack);
        QVERIFY2(filled.isEmpty(), qPrintable(filled));
        QVERIFY(freeBytes(f.home.path()) <= slack + 4096);
        const QMap<QString, QString> before = treeSnapshot(f.home.path());
        const qsizetype requestsBefore = console.requests().size();

        QCOMPARE(operation(f, console), message);

        QVERIFY(!f.sawStagingFolder);
        if (updateCheck) {
            const QList<QJsonObject> requests = console.requests().mid(requestsBefore);
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests[0].value("path").toString(),
                     QStringLiteral("/updates/mac/latest.json"));
        }
        QCOMPARE(treeSnapshot(f.home.path()), before);
        QVERIFY(!f.agent->draining);
        QVERIFY(!f.agent->staged);
        QVERIFY(f.agent->statusLine->text() != drainText);
    }

    // The cut rewrites the log in place, which needs no new room: on a full disk the log
    // still ends up as exactly its last bytes, and the service's output handle opens.
    void logCutOnFullDisk() {
        FullHome f(32 * 1024 * 1024);
        if (!f.reason.isEmpty())
            QSKIP(qPrintable(f.reason));
        const QString filled = fillUp(f.home.path(), 0);
        QVERIFY2(filled.isEmpty(), qPrintable(filled));
        const QString log = logFilePath(Service::metrics);
        QMap<QString, QString> before = treeSnapshot(f.home.path());

        cutLog(log);
        UniqueFd fd = openLog(log);
        QVERIFY(fd.get() >= 0);
        fd.reset();

        QCOMPARE(readFile(log), f.log.right(keptBytes));
        QMap<QString, QString> after = treeSnapshot(f.home.path());
        const QString logEntry = QLatin1Char('/') + QDir(f.home.path()).relativeFilePath(log);
        before.remove(logEntry);
        after.remove(logEntry);
        QCOMPARE(after, before);
    }
};

QTEST_MAIN(FullDiskTest)
#include "test_full_disk.moc"
