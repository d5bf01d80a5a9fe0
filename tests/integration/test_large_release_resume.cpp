// A release of about 180 MB over a link too slow for one attempt to finish within the whole-
// transfer time-out: each attempt continues where the last one stopped, until the archive is
// whole and stages. Prints the attempts it took and the body bytes that crossed the link,
// which stay within 1.1 times the release's size. Slow: a few minutes.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "update/downloads.h"
#include "update/kept_download.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <qcoro/qcorotask.h>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// The release's size: about 180 MB, short of the largest size a manifest may declare. Random
// bytes (deflate cannot shrink them) make up what the bundle's own archive leaves, so the
// size holds however large the build's executable is.
constexpr qint64 releaseBytes = 178'000'000;
// The link: about eight megabytes a second, so that one attempt of ten seconds gets about
// half of the archive.
constexpr int bytesPerSecond = 8'000'000;
constexpr int attemptMs = 10'000;

template <typename T>
std::optional<T> awaitTask(std::function<QCoro::Task<T>()> operation, QString& error) {
    std::optional<T> value;
    bool done = false;
    auto task = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<T> running = operation();
            value = co_await running;
        } catch (const std::exception& failure) {
            error = QString::fromLocal8Bit(failure.what());
        }
        done = true;
    };
    task();
    if (!QTest::qWaitFor([&] { return done; }, 300'000))
        qFatal("the operation never ended");
    return value;
}

bool writeBallast(const QString& path, qint64 ballastBytes) {
    QFile random(QStringLiteral("/dev/urandom"));
    QFile out(path);
    if (!random.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    for (qint64 left = ballastBytes; left > 0;) {
        const QByteArray chunk = random.read(std::min<qint64>(left, 4 * 1024 * 1024));
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            return false;
        left -= chunk.size();
    }
    return true;
}

} // namespace

class LargeReleaseResumeTest : public QObject {
    Q_OBJECT

private slots:
    void slowLinkTakesSeveralAttemptsAndLittleMore() {
        TempHome home;
        StandInConsole console;
        QVERIFY2(console.start(), "the stand-in console did not start");
        const QString bundle = home.path() + QStringLiteral("/large/Tallowbay.app");
        QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/large")));
        QCOMPARE(QProcess::execute(
                     QStringLiteral("cp"),
                     {QStringLiteral("-a"), QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR), bundle}),
                 0);
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        downloads.setTimeouts(30'000, attemptMs);
        QString error;
        // Published once as it is, to learn what its archive weighs.
        QVERIFY(console.publish(bundle));
        const std::optional<Release> plain =
            awaitTask<Release>([&] { return downloads.manifest(); }, error);
        QVERIFY2(plain, qPrintable(error));
        QVERIFY(plain->size < releaseBytes);
        QVERIFY(writeBallast(bundle + QStringLiteral("/Contents/Resources/ballast.bin"),
                             releaseBytes - plain->size));
        QVERIFY(console.publish(bundle));
        const std::optional<Release> release =
            awaitTask<Release>([&] { return downloads.manifest(); }, error);
        QVERIFY2(release, qPrintable(error));
        QVERIFY(release->size > 175'000'000);
        const QString archive = QUrl(release->url).path();
        console.setFault(archive, {{"slow_bytes_per_second", bytesPerSecond}});

        const QString recordPath = stagingArea() + '/' + keptDownloadRecordName(*release);
        const qsizetype firstRequest = console.requests().size();
        qint64 transferred = 0;
        int attempts = 0;
        std::optional<QString> staged;
        while (!staged && attempts < 10) {
            ++attempts;
            const qint64 kept = readJSON(recordPath).value("bytes").toInteger();
            error.clear();
            staged = awaitTask<QString>(
                [&] {
                    return downloads.stage(
                        *release, QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/Resources"));
                },
                error);
            const qint64 now =
                staged ? release->size : readJSON(recordPath).value("bytes").toInteger();
            QVERIFY2(staged || now > kept, qPrintable(QStringLiteral("attempt %1 made no "
                                                                     "progress: %2")
                                                          .arg(attempts)
                                                          .arg(error)));
            transferred += now - kept;
        }
        QVERIFY2(staged, qPrintable(error));

        // Every attempt after the first asked for the rest only, and got it.
        const QList<QJsonObject> requests = console.requests().mid(firstRequest);
        int ranged = 0;
        for (const QJsonObject& request : requests) {
            if (request.value("path").toString() != archive)
                continue;
            if (request.contains("range")) {
                QCOMPARE(request.value("status").toInt(), 206);
                ++ranged;
            }
        }
        QCOMPARE(ranged, attempts - 1);

        // What crossed the link, as the console counted it: the kept bytes' growth misses
        // what an attempt received but could not keep.
        qint64 sent = 0;
        QFile sentLog(console.dataDirectory() + QStringLiteral("/sent.log"));
        QVERIFY(sentLog.open(QIODevice::ReadOnly));
        for (const QByteArray& line : sentLog.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value("path").toString() == archive)
                sent += entry.value("sent").toInteger();
        }
        QCOMPARE(transferred, release->size);

        const double ratio = double(sent) / double(release->size);
        qInfo("release of %lld bytes over %d bytes/s with %d s per attempt: %d attempts, "
              "%lld bytes transferred (%.3f x the release)",
              release->size, bytesPerSecond, attemptMs / 1000, attempts, sent, ratio);
        QVERIFY(attempts >= 2);
        QVERIFY2(ratio <= 1.1, qPrintable(QString::number(ratio)));
    }
};

QTEST_GUILESS_MAIN(LargeReleaseResumeTest)
#include "test_large_release_resume.moc"
