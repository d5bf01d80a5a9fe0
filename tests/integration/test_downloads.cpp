// The update channel against the stand-in web console over real HTTPS: the manifest, the
// redirect policy, staging of the 2.4.5 bundle, and every way staging fails, each leaving
// nothing in the staging area.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/paths.h"
#include "network/channel_client.h"
#include "network/trusted_roots.h"
#include "platform/bundle.h"
#include "support/fixture_bundles.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/tls_mappings.h"
#include "update/downloads.h"
#include "update/kept_download.h"
#include "update/running_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

const QString manifestPath = QStringLiteral("/updates/mac/latest.json");
const QString archivePath = QStringLiteral("/updates/mac/Tallowbay-2.4.5.zip");

// What an operation of the channel ended with: its value, or which error.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<UpdateError> updateError;
    QString platformError;
    bool threwOther = false;
};

// Runs a channel operation from a task on this thread and waits for it with the event loop.
template <typename T> Outcome<T> await(std::function<QCoro::Task<T>()> operation) {
    Outcome<T> outcome;
    bool done = false;
    auto task = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<T> running = operation();
            outcome.value = co_await running;
        } catch (const UpdateError& error) {
            outcome.updateError = error;
        } catch (const PlatformError& error) {
            outcome.platformError = QString::fromStdString(error.what());
        } catch (...) {
            outcome.threwOther = true;
        }
        done = true;
    };
    task();
    if (!QTest::qWaitFor([&] { return done; }, 120'000))
        qFatal("the channel operation never ended");
    return outcome;
}

// Stages release with the Resources of this build's 2.4.4 bundle (its archive check).
Outcome<QString> stageWith(Downloads& downloads, const Release& release) {
    return await<QString>([&] {
        return downloads.stage(release, QStringLiteral(TALLOWBAY_BUNDLE_DIR) +
                                            QStringLiteral("/Contents/Resources"));
    });
}

// Entries of the staging area: the folders of successful stages and anything left behind.
QStringList stagingEntries() {
    return QDir(stagingArea())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Publishes the 2.4.5 bundle's release spoiled as kind says (tests/support/zip_fixtures.py),
// signed with the development key; the sum of the sizes its zip's entries declare, or -1.
qint64 publishSpoiledRelease(const StandInConsole& console, const QString& kind) {
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(TALLOWBAY_SOURCE_DIR "/tests/support/zip_fixtures.py"),
                QStringLiteral("release"), kind, QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR),
                console.dataDirectory() + QStringLiteral("/releases"), console.origin()});
    if (!tool.waitForFinished(120'000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        qWarning("zip_fixtures.py: %s", tool.readAllStandardError().constData());
        return -1;
    }
    bool ok = false;
    const qint64 declared = tool.readAllStandardOutput().trimmed().toLongLong(&ok);
    return ok ? declared : -1;
}

// The largest number of bytes the regular files below a folder held at once, sampled every
// millisecond from a thread of its own while it lives.
class FolderPeak {
public:
    explicit FolderPeak(const QString& folder)
        : folder_(QFile::encodeName(folder).toStdString()), thread_([this] { sample(); }) {}
    ~FolderPeak() { stop(); }
    FolderPeak(const FolderPeak&) = delete;
    FolderPeak& operator=(const FolderPeak&) = delete;

    qint64 stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }

private:
    void sample() {
        namespace fs = std::filesystem;
        while (running_) {
            std::error_code error;
            qint64 total = 0;
            for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code vanished; // removed since it was listed
                if (!it->is_symlink(vanished) && it->is_regular_file(vanished)) {
                    const std::uintmax_t size = it->file_size(vanished);
                    if (!vanished)
                        total += static_cast<qint64>(size);
                }
            }
            peak_ = std::max(peak_.load(), total);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string folder_;
    std::atomic<bool> running_{true};
    std::atomic<qint64> peak_{0};
    std::thread thread_;
};

// Fetch helpers whose parent is this process.
int fetchHelpers() {
    int count = 0;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid …: the name may hold anything but ends at the last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self && text.contains("(tallowbay-fetch)"))
            ++count;
    }
    return count;
}

// Threads of this process with that name (the kernel keeps the first 15 bytes).
int threadsNamed(const QByteArray& name) {
    int count = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.left(15))
            ++count;
    }
    return count;
}

} // namespace

class DownloadsTest : public QObject {
    Q_OBJECT

    StandInConsole* console = nullptr;

private slots:
    void initTestCase() {
        console = new StandInConsole;
        QVERIFY2(console->start(), "the stand-in console did not start");
        console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR));
    }
    void cleanupTestCase() { delete console; }
    void init() { console->clearFaults(); }

    void manifestIsFetchedAndVerified() {
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto outcome = await<Release>([&] { return downloads.manifest(); });
        QVERIFY2(outcome.value, qPrintable(outcome.platformError));
        QCOMPARE(outcome.value->version, QStringLiteral("2.4.5"));
        QCOMPARE(outcome.value->url, console->origin() + archivePath);
    }

    // The network work of each fetch runs in the fetch helper, which ends with it: the agent
    // holds no client thread, and no helper is left, after any fetch.
    void clientIsReleasedAndBuiltAgain() {
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        for (int round = 0; round < 2; ++round) {
            const auto outcome = await<Release>([&] { return downloads.manifest(); });
            QVERIFY2(outcome.value, qPrintable(outcome.platformError));
            QCOMPARE(threadsNamed("update channel"), 0);
            QCOMPARE(fetchHelpers(), 0);
            downloads.releaseClient();
        }
    }

    // A check may outlive the channel (the agent goes while it waits): the waiting task ends
    // with a failure as the channel goes, even with the helper's answer already written, and
    // touches nothing of the channel, whose memory may hold something else by then.
    void manifestWaitEndsWithTheChannel() {
        alignas(Downloads) std::byte place[sizeof(Downloads)];
        auto* downloads = new (place) Downloads(builtConstants());
        downloads->setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const qsizetype before = console->requests().size();
        Outcome<Release> outcome;
        bool done = false;
        auto task = [&]() -> QCoro::Task<> {
            try {
                QCoro::Task<Release> running = downloads->manifest();
                outcome.value = co_await running;
            } catch (const std::exception& error) {
                outcome.platformError = QString::fromLocal8Bit(error.what());
            }
            done = true;
        };
        task();
        // The helper fetches on its own. This thread handles no event until the channel is
        // gone, so the answer waits unread in the pipe.
        const auto answered = [&] {
            const QList<QJsonObject> requests = console->requests();
            return std::any_of(requests.begin() + before, requests.end(), [](const auto& r) {
                return r.value(QStringLiteral("path")).toString() == manifestPath;
            });
        };
        for (int round = 0; round < 400 && !answered(); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QVERIFY(answered());
        downloads->~Downloads();
        std::memset(place, 0, sizeof place); // the memory in other use
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5'000));
        QVERIFY(!outcome.value);
        QVERIFY2(outcome.platformError.contains("dropped"), qPrintable(outcome.platformError));
    }

    // The manifest's redirects: followed only to the origin's own host and port over https.
    void manifestRedirects_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("followed");
        QTest::newRow("same origin, other path") << "/updates/mac/moved.json" << 302 << true;
        QTest::newRow("same origin, absolute, 308")
            << "https://localhost:8443/updates/mac/moved.json" << 308 << true;
        QTest::newRow("plain http")
            << "http://localhost:8443/updates/mac/moved.json" << 301 << false;
        QTest::newRow("other host")
            << "https://127.0.0.1:8443/updates/mac/moved.json" << 302 << false;
        QTest::newRow("no port") << "https://localhost/updates/mac/moved.json" << 307 << false;
    }
    void manifestRedirects() {
        QFETCH(QString, location);
        QFETCH(int, status);
        QFETCH(bool, followed);
        const QString releases = console->dataDirectory() + QStringLiteral("/releases");
        QFile::remove(releases + QStringLiteral("/moved.json"));
        QVERIFY(QFile::copy(releases + QStringLiteral("/latest.json"),
                            releases + QStringLiteral("/moved.json")));
        console->setFault(manifestPath, {{"redirect", location}, {"status", status}});
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto outcome = await<Release>([&] { return downloads.manifest(); });
        if (followed) {
            QVERIFY2(outcome.value, qPrintable(outcome.platformError));
            QCOMPARE(outcome.value->version, QStringLiteral("2.4.5"));
        } else {
            QVERIFY(outcome.updateError);
            QCOMPARE(*outcome.updateError, UpdateError(UpdateError::unavailable));
        }
    }

    void manifestStatusOtherThan200IsUnavailable() {
        console->setFault(manifestPath, {{"status", 204}});
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto outcome = await<Release>([&] { return downloads.manifest(); });
        QVERIFY(outcome.updateError);
        QCOMPARE(*outcome.updateError, UpdateError(UpdateError::unavailable));
    }

    void stagingLeavesOnlyTheBundle() {
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY(release.value);
        const auto outcome = stageWith(downloads, *release.value);
        QVERIFY2(outcome.value, qPrintable(outcome.platformError));
        const QFileInfo bundle(*outcome.value);
        QCOMPARE(bundle.fileName(), QStringLiteral("Tallowbay.app"));
        const QFileInfo folder(bundle.path());
        QCOMPARE(folder.path(), stagingArea());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}$"))
                    .match(folder.fileName())
                    .hasMatch());
        QCOMPARE(permissionBits(folder.filePath()), 0700);
        QCOMPARE(QDir(folder.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Tallowbay.app")});
        // Beside the staging folder, the archive stays as the reference of later deltas.
        QCOMPARE(stagingEntries(),
                 (QStringList{runningArchiveRecordName(*release.value),
                              runningArchiveName(*release.value), folder.fileName()}));
        QVERIFY(
            QFileInfo(*outcome.value + QStringLiteral("/Contents/MacOS/Tallowbay")).isExecutable());
    }

    // Every way the download or the staged bundle can be wrong. A refused download leaves
    // nothing in the staging area; one cut short keeps its bytes, named for the release, with
    // their record, for the next attempt.
    void stagingFailures_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("expected"); // an UpdateError case, or "transport"
        QTest::newRow("status 404") << QJsonObject{{"status", 404}} << "invalidDownload";
        QTest::newRow("redirect to http")
            << QJsonObject{{"redirect", "http://localhost:8443" + archivePath}, {"status", 302}}
            << "invalidDownload";
        QTest::newRow("redirect to another host")
            << QJsonObject{{"redirect", "https://127.0.0.1:8443" + archivePath}, {"status", 301}}
            << "invalidDownload";
        QTest::newRow("one byte more") << QJsonObject{{"extra_bytes", 1}} << "invalidDownload";
        QTest::newRow("one byte less") << QJsonObject{{"missing_bytes", 1}} << "invalidDownload";
        QTest::newRow("wrong digest") << QJsonObject{{"corrupt", true}} << "invalidDownload";
        QTest::newRow("connection dropped") << QJsonObject{{"drop_after", 100000}} << "transport";
        QTest::newRow("body stalls") << QJsonObject{{"stall_after", 100000}} << "transport";
    }
    void stagingFailures() {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, expected);
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        downloads.setTimeouts(1'500, 60'000);
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY(release.value);
        console->setFault(archivePath, fault);
        const auto outcome = stageWith(downloads, *release.value);
        QVERIFY(!outcome.value);
        if (expected == "transport") {
            QVERIFY2(!outcome.platformError.isEmpty(), "not a transport error");
        } else {
            QVERIFY(outcome.updateError);
            QCOMPARE(*outcome.updateError, UpdateError(UpdateError::invalidDownload));
        }
        if (expected == "transport") {
            const QString part = keptDownloadName(*release.value);
            QCOMPARE(stagingEntries(), (QStringList{keptDownloadRecordName(*release.value), part}));
            QCOMPARE(QFileInfo(stagingArea() + '/' + part).size(), 100000);
            QCOMPARE(permissionBits(stagingArea() + '/' + part), 0600);
        } else {
            QCOMPARE(stagingEntries(), QStringList());
        }
    }

    // Staged bundles that are not what the manifest promised, or whose self-test fails or
    // hangs: invalidApp (unavailable for the hang), the staging folder gone.
    void stagedBundleFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("manifest names another version") << "version"
                                                        << "invalidApp";
        QTest::newRow("foreign identifier") << "identifier"
                                            << "invalidApp";
        QTest::newRow("self-test fails") << "self-test fails"
                                         << "invalidApp";
        QTest::newRow("self-test hangs") << "self-test hangs"
                                         << "unavailable";
    }
    void stagedBundleFailures() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        TempHome home;
        const QString bundle = home.path() + QStringLiteral("/build/Tallowbay.app");
        const QString script = home.path() + QStringLiteral("/self-test");
        if (kind == "version") {
            console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), QStringLiteral("2.4.6"));
        } else {
            writeFile(script, kind == "self-test hangs"   ? "#!/bin/sh\nsleep 600\n"
                              : kind == "self-test fails" ? "#!/bin/sh\nexit 1\n"
                                                          : "#!/bin/sh\nexit 0\n");
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            makeBundle(bundle,
                       kind == "identifier" ? QStringLiteral("com.example.other")
                                            : QStringLiteral("app.tallowbay.agent"),
                       QStringLiteral("<string>2.4.7</string>"), script, QStringLiteral("ok"));
            console->publish(bundle);
        }
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        StagingDeadlines deadlines;
        deadlines.selfTest = std::chrono::seconds(2);
        downloads.setDeadlines(deadlines);
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY2(release.value, qPrintable(release.platformError));
        const auto outcome = stageWith(downloads, *release.value);
        console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR));
        QVERIFY(!outcome.value);
        QVERIFY2(outcome.updateError, qPrintable(outcome.platformError));
        QCOMPARE(*outcome.updateError, expected == "unavailable"
                                           ? UpdateError(UpdateError::unavailable)
                                           : UpdateError(UpdateError::invalidApp));
        QCOMPARE(stagingEntries(), QStringList());
    }

    // Signed releases whose zip other readers see differently from the archive check, which
    // accepts each of them: a compressed tar or cpio archive in front of the zip (expanding to
    // far more than the zip declares, with a FIFO and a hard link in the tar), an entry whose
    // Unicode Path field names the executable (a replacement that passes the self-test), and
    // set-id or sticky bits on the executable; and one whose few entries lie at the bottom of
    // 50 chains of 300 nested folders (15,000 folders, paths beyond PATH_MAX). Staging fails
    // with invalidApp, leaves nothing, and the staging area never holds more than the archive
    // and what its zip declares.
    void spoiledReleasesAreRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("tar.gz in front") << "tar-gz-front";
        QTest::newRow("cpio in front") << "cpio-front";
        QTest::newRow("Unicode Path names the executable") << "unicode-path";
        QTest::newRow("set-user-ID executable") << "setuid";
        QTest::newRow("set-group-ID executable") << "setgid";
        QTest::newRow("sticky executable") << "sticky";
        QTest::newRow("folder chains 300 deep") << "deep-chains";
    }
    void spoiledReleasesAreRefused() {
        QFETCH(QString, kind);
        TempHome home;
        const qint64 declared = publishSpoiledRelease(*console, kind);
        QVERIFY(declared > 0);
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY2(release.value, qPrintable(release.platformError));

        QVERIFY(QDir().mkpath(stagingArea()));
        FolderPeak peak(stagingArea());
        const auto outcome = stageWith(downloads, *release.value);
        const qint64 largest = peak.stop();
        console->publish(QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR));

        QVERIFY2(!outcome.value, qPrintable(*outcome.value));
        QVERIFY2(outcome.updateError, qPrintable(outcome.platformError));
        QCOMPARE(*outcome.updateError, UpdateError(UpdateError::invalidApp));
        QCOMPARE(stagingEntries(), QStringList());
        const qint64 slack = 1024 * 1024;
        QVERIFY2(largest <= release.value->size + declared + slack,
                 qPrintable(QStringLiteral("the staging area held %1 bytes; archive %2, "
                                           "declared %3")
                                .arg(largest)
                                .arg(release.value->size)
                                .arg(declared)));
    }

    // A redirect of the archive to another path of the console is followed.
    void archiveRedirectWithinTheOriginIsFollowed() {
        TempHome home;
        const QString releases = console->dataDirectory() + QStringLiteral("/releases");
        QFile::remove(releases + QStringLiteral("/copy.zip"));
        QVERIFY(QFile::copy(releases + QStringLiteral("/Tallowbay-2.4.5.zip"),
                            releases + QStringLiteral("/copy.zip")));
        console->setFault(archivePath, {{"redirect", "/updates/mac/copy.zip"}, {"status", 302}});
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY(release.value);
        const auto outcome = stageWith(downloads, *release.value);
        QVERIFY2(outcome.value, qPrintable(outcome.platformError));
    }

    // A whole check (manifest and staging) leaves no TLS library or plugin in this process:
    // the helper did the network work. Last, because the probe's own proof loads TLS here.
    void checkMapsNoTls() {
        TempHome home;
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const auto release = await<Release>([&] { return downloads.manifest(); });
        QVERIFY(release.value);
        const auto staged = stageWith(downloads, *release.value);
        QVERIFY2(staged.value, qPrintable(staged.platformError));
        QCOMPARE(tlsMappings(), QStringList());

        // The probe sees TLS as soon as this process fetches over HTTPS itself.
        ChannelClient client(QUrl(console->origin()), extraAuthorities(console->caFile()), 30'000,
                             300'000);
        FetchRequest request;
        request.url = QUrl(console->origin() + manifestPath);
        request.bodyLimit = 16384;
        QFuture<FetchResult> pending = client.fetch(request);
        QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 30'000);
        QCOMPARE(pending.result().status, 200);
        QVERIFY(!tlsMappings().isEmpty());
    }
};

QTEST_GUILESS_MAIN(DownloadsTest)
#include "test_downloads.moc"
