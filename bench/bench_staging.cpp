// Staging a release of nearly the channel's largest size, side by side with what a shell does
// for the same work with the same archive in the same run: `curl` to a file, `sha256sum`, the
// archive check the agent runs (validate_archive.py under the bundle's interpreter),
// `bsdtar -x`, and the self-test of the unpacked bundle. The release is the 2.4.5 bundle plus
// an incompressible payload, published on the stand-in console at the development origin, so
// the zip ends just under the size limit.
//
// The agent's way is Downloads::manifest() then stage() from a task on the main thread, with
// the network work in the bundle's fetch helper as the agent does it, each run in a child
// process of its own (a fresh heap, and its helper programs counted apart) with a temporary
// HOME; the listing and unpacking run in the bundle's unpack helper, as the agent runs them. It
// reports the wall time, where that time went (a sampler thread watches which helper program the
// process is running), the peak memory above what the process held before staging plus the fetch
// helper's own peak (its VmHWM, read every 2 ms while it runs), and the longest wait of a 2-second
// timer (the supervision tick's interval) and of a 100 ms timer on the main thread. The two ways
// alternate, and the medians are printed.
//
// Usage: bench_staging [--runs N] [--bundle PATH.app] [--resources PATH]
// The bundle defaults to the build's 2.4.5 bundle; the resources (validator and runtime the
// agent uses) to the build's 2.4.4 bundle.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "figures.h"
#include "platform/bundle.h"
#include "support/stand_in_console.h"
#include "update/downloads.h"
#include "update/manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <thread>
#include <vector>

using namespace tallowbay;
using tallowbay::bench::median;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int consolePort = 8443;
// The zip is aimed this far below the channel's limit, so that a rebuilt bundle of another
// size still fits after one correction.
constexpr qint64 sizeMargin = 20'000;
constexpr qint64 firstPayloadBytes = 175'000'000;

double secondsSince(SteadyClock::time_point start, SteadyClock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// ---- reading the process's own figures --------------------------------------------------

// A "Name:   1234 kB" line of a /proc status file, in KiB; -1 when absent.
qint64 statusKib(const QString& file, const char* name) {
    QFile status(file);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 selfKib(const char* name) {
    return statusKib(QStringLiteral("/proc/self/status"), name);
}

// Resets VmHWM to the present VmRSS; false where the kernel does not allow it.
bool resetPeakResidentSize() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1 && file.flush();
}

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

rusage usageOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage;
}

// ---- the agent's way, in a child process ---------------------------------------------------

// Watches, from a thread of its own, which helper program the process runs: the archive
// check, the unpack helper or the self-test. Sighting times are seconds since start().
class HelperSampler {
public:
    ~HelperSampler() { stop(); }

    void start() {
        QFile own(QStringLiteral("/proc/self/cmdline"));
        if (own.open(QIODevice::ReadOnly))
            ownCommandLine_ = own.readAll();
        begin_ = SteadyClock::now();
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    SteadyClock::time_point begin() const { return begin_; }

    // First and last sighting of a helper, in seconds; -1 when never seen.
    double first(const QString& helper) const {
        const auto it = seen_.find(helper);
        return it == seen_.end() ? -1 : it->second.first;
    }
    double last(const QString& helper) const {
        const auto it = seen_.find(helper);
        return it == seen_.end() ? -1 : it->second.second;
    }
    // The largest VmHWM, in KiB, read from the fetch helper while it ran; -1 when never seen.
    qint64 fetchHelperPeakKib() const { return fetchHelperPeakKib_; }
    // The same of the unpack helper, over its runs (the listing's size, the unpacking).
    qint64 unpackHelperPeakKib() const { return unpackHelperPeakKib_; }
    QStringList helpers() const {
        QStringList names;
        for (const auto& entry : seen_)
            names << entry.first;
        return names;
    }

private:
    static QString classify(const QByteArray& commandLine) {
        const QList<QByteArray> arguments = commandLine.split('\0');
        if (arguments.value(0).endsWith("/tallowbay-fetch"))
            return QStringLiteral("fetch helper");
        if (arguments.value(0).endsWith("/tallowbay-unpack"))
            return QStringLiteral("unpack helper");
        if (commandLine.contains("validate_archive.py"))
            return QStringLiteral("archive check");
        if (arguments.contains("--self-test"))
            return QStringLiteral("self-test");
        return QStringLiteral("other: ") + QString::fromLocal8Bit(arguments.value(0));
    }

    void sample() {
        const double now = secondsSince(begin_, SteadyClock::now());
        visitChildren(QStringLiteral("self"), now, 0);
    }

    // Programs run by staging sit below a keeper process (a fork of this one, so it carries
    // our own command line): every descendant is visited, not only direct children.
    void visitChildren(const QString& process, double now, int depth) {
        if (depth > 8)
            return;
        const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(process))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(process, task));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> pids = children.readAll().simplified().split(' ');
            for (const QByteArray& pid : pids) {
                if (pid.isEmpty())
                    continue;
                const QString child = QString::fromLatin1(pid);
                QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(child));
                if (!commandLine.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray text = commandLine.readAll();
                // Empty for a zombie (ended, not yet reaped); our own for a keeper or for a
                // child between its fork and its exec.
                if (!text.isEmpty() && text != ownCommandLine_) {
                    const QString kind = classify(text);
                    auto [it, inserted] = seen_.try_emplace(kind, now, now);
                    if (!inserted)
                        it->second.second = now;
                    // VmHWM only grows while the helper lives; the last reading before it
                    // ends is its peak, give or take what 2 ms of download add.
                    if (kind == QLatin1String("fetch helper"))
                        fetchHelperPeakKib_ = std::max(
                            fetchHelperPeakKib_,
                            statusKib(QStringLiteral("/proc/%1/status").arg(child), "VmHWM"));
                    if (kind == QLatin1String("unpack helper"))
                        unpackHelperPeakKib_ = std::max(
                            unpackHelperPeakKib_,
                            statusKib(QStringLiteral("/proc/%1/status").arg(child), "VmHWM"));
                }
                visitChildren(child, now, depth + 1);
            }
        }
    }

    QByteArray ownCommandLine_;
    SteadyClock::time_point begin_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::map<QString, std::pair<double, double>> seen_;
    qint64 fetchHelperPeakKib_ = -1;
    qint64 unpackHelperPeakKib_ = -1;
};

// A repeating timer on the main thread that remembers when it fired.
class TimerGaps {
public:
    TimerGaps(int intervalMs, Qt::TimerType type) {
        timer_.setInterval(intervalMs);
        timer_.setTimerType(type);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { firings_.push_back(SteadyClock::now()); });
    }
    void start() {
        started_ = SteadyClock::now();
        timer_.start();
    }
    // The longest time without a firing from start() to end: between two firings, before the
    // first or after the last (a main thread blocked at the end shows there).
    double largestGap(SteadyClock::time_point end) {
        timer_.stop();
        double largest = 0;
        SteadyClock::time_point previous = started_;
        for (const SteadyClock::time_point& at : firings_) {
            largest = std::max(largest, secondsSince(previous, at));
            previous = at;
        }
        return std::max(largest, secondsSince(previous, end));
    }
    qsizetype firings() const { return static_cast<qsizetype>(firings_.size()); }

private:
    QTimer timer_;
    SteadyClock::time_point started_;
    std::vector<SteadyClock::time_point> firings_;
};

QCoro::Task<> stageOnce(QString resources, QJsonObject& out) {
    try {
        Downloads downloads(builtConstants());
        downloads.setHelpers(QStringLiteral(TALLOWBAY_BUNDLE_DIR));
        const SteadyClock::time_point begin = SteadyClock::now();
        QCoro::Task<Release> fetching = downloads.manifest();
        const Release release = co_await fetching;
        const SteadyClock::time_point fetched = SteadyClock::now();

        HelperSampler sampler;
        sampler.start();
        TimerGaps ticks(2000, Qt::CoarseTimer); // as the supervision tick is scheduled
        TimerGaps fine(100, Qt::PreciseTimer);
        const qint64 rssBefore = selfKib("VmRSS");
        const qint64 hwmBeforeReset = selfKib("VmHWM");
        const bool reset = resetPeakResidentSize();
        const qint64 hwmBefore = selfKib("VmHWM");
        const rusage selfBefore = usageOf(RUSAGE_SELF);
        const rusage childrenBefore = usageOf(RUSAGE_CHILDREN);
        ticks.start();
        fine.start();

        const SteadyClock::time_point stageBegin = SteadyClock::now();
        QCoro::Task<QString> staging = downloads.stage(release, resources);
        const QString bundle = co_await staging;
        const SteadyClock::time_point end = SteadyClock::now();

        const qint64 hwmAfter = selfKib("VmHWM");
        const qint64 rssAfter = selfKib("VmRSS");
        const rusage selfAfter = usageOf(RUSAGE_SELF);
        const rusage childrenAfter = usageOf(RUSAGE_CHILDREN);
        sampler.stop();

        const double stage = secondsSince(stageBegin, end);
        // Stage boundaries: the archive check starts once the download is complete and
        // hashed; the unpacking (the unpack helper's two runs) follows the check and ends,
        // with the bundle's structural check, where the self-test starts; after that come the
        // self-test and the removal of the archive. Sampler times count from its start, a
        // moment before stageBegin.
        const double shift = secondsSince(sampler.begin(), stageBegin);
        const double checkStart = sampler.first(QStringLiteral("archive check")) - shift;
        const double unpackStart = sampler.last(QStringLiteral("archive check")) - shift;
        const double unpackEnd = sampler.first(QStringLiteral("self-test")) - shift;
        const bool phasesSeen =
            checkStart >= 0 && unpackStart >= checkStart && unpackEnd >= unpackStart;

        out = {
            {"ok", true},
            {"bundle", bundle},
            {"size", release.size},
            {"manifest", secondsSince(begin, fetched)},
            {"stage", stage},
            {"wall", secondsSince(begin, end)},
            {"phasesSeen", phasesSeen},
            {"download", phasesSeen ? checkStart : -1},
            {"check", phasesSeen ? unpackStart - checkStart : -1},
            {"unpack", phasesSeen ? unpackEnd - unpackStart : -1},
            {"finish", phasesSeen ? stage - unpackEnd : -1},
            {"helpers", QJsonArray::fromStringList(sampler.helpers())},
            {"rssBeforeKib", rssBefore},
            {"hwmBeforeResetKib", hwmBeforeReset},
            {"hwmReset", reset},
            {"hwmBeforeKib", hwmBefore},
            {"hwmAfterKib", hwmAfter},
            {"rssAfterKib", rssAfter},
            {"helperPeakKib", static_cast<qint64>(childrenAfter.ru_maxrss)},
            {"fetchHelperPeakKib", sampler.fetchHelperPeakKib()},
            {"unpackHelperPeakKib", sampler.unpackHelperPeakKib()},
            {"cpuSelf", cpuSeconds(selfAfter) - cpuSeconds(selfBefore)},
            {"cpuHelpers", cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore)},
            {"tickGap", ticks.largestGap(end)},
            {"ticks", ticks.firings()},
            {"fineGap", fine.largestGap(end)},
            {"fineFirings", fine.firings()},
        };
    } catch (const UpdateError& error) {
        out = {{"ok", false}, {"error", QStringLiteral("update error %1").arg(error.value)}};
    } catch (const std::exception& error) {
        out = {{"ok", false}, {"error", QString::fromLocal8Bit(error.what())}};
    }
    QCoreApplication::exit(0);
}

int agentRun(int argc, char** argv, const QString& resources) {
    QCoreApplication app(argc, argv);
    QJsonObject result;
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(stageOnce(resources, result)); });
    app.exec();
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    return result.value(QStringLiteral("ok")).toBool() ? 0 : 1;
}

// ---- the benchmark ------------------------------------------------------------------------

struct Options {
    int runs = 3;
    QString bundle = QStringLiteral(TALLOWBAY_NEXT_BUNDLE_DIR);
    QString resources = QStringLiteral(TALLOWBAY_BUNDLE_DIR "/Contents/Resources");
};

// Setting up or running a way failed: the benchmark stops, and the temporary folders and the
// console go on the way out.
struct Failure {
    QString message;
};

[[noreturn]] void fail(const QString& message) {
    throw Failure{message};
}

// Runs a program to its end; its standard output, or a failure with its error output.
QByteArray runProgram(const QString& program, const QStringList& arguments,
                      const std::optional<QStringList>& environment = std::nullopt) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (environment)
        process.setEnvironment(*environment);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        fail(program + QStringLiteral(" ") + arguments.join(u' ') + QStringLiteral(" failed"));
    return process.readAllStandardOutput();
}

// Appends bytes from a fast generator: a zip cannot compress them.
void appendRandom(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        fail(QStringLiteral("cannot write ") + path);
    std::mt19937_64 generator{std::random_device{}()};
    std::vector<quint64> block(1 << 17); // 1 MiB
    while (bytes > 0) {
        for (quint64& word : block)
            word = generator();
        const qint64 n = std::min<qint64>(bytes, static_cast<qint64>(block.size() * 8));
        if (file.write(reinterpret_cast<const char*>(block.data()), n) != n)
            fail(QStringLiteral("cannot write ") + path);
        bytes -= n;
    }
}

// True when something listens on the port (another console of a test running now).
bool portTaken(int port) {
    for (const QHostAddress& address :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpServer probe;
        if (!probe.listen(address, static_cast<quint16>(port)) &&
            probe.serverError() == QAbstractSocket::AddressInUseError)
            return true;
    }
    return false;
}

// Starts the console on the development port, waiting (up to ten minutes) while another one
// holds it.
void startConsole(test::StandInConsole& console) {
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    while (portTaken(consolePort) || !console.start()) {
        if (waited.elapsed() > 600'000)
            fail(QStringLiteral("port %1 stayed busy for ten minutes").arg(consolePort));
        if (!said)
            std::printf("port %d is busy (another console): waiting for it\n", consolePort);
        said = true;
        std::fflush(stdout);
        QThread::sleep(5);
    }
}

struct Published {
    qint64 payloadBytes = 0;
    qint64 zipBytes = 0;
    QString sha256;
    QString url;
};

// Copies the bundle, adds Contents/Resources/payload.bin and publishes it, resizing the payload
// until the zip is just under the channel's limit.
Published publishLargeRelease(test::StandInConsole& console, const QString& bundle,
                              const QString& work) {
    const QString copy = work + QStringLiteral("/release/Tallowbay.app");
    QDir().mkpath(work + QStringLiteral("/release"));
    runProgram(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), bundle, copy});
    const QString payload = copy + QStringLiteral("/Contents/Resources/payload.bin");
    const QString zip = console.dataDirectory() + QStringLiteral("/releases/Tallowbay-2.4.5.zip");
    const qint64 target = maximumReleaseSize - sizeMargin;

    Published published;
    published.payloadBytes = firstPayloadBytes;
    appendRandom(payload, published.payloadBytes);
    for (int attempt = 0;; ++attempt) {
        if (!console.publish(copy))
            fail(QStringLiteral("the release tool failed"));
        published.zipBytes = QFileInfo(zip).size();
        const qint64 error = target - published.zipBytes;
        if ((error >= 0 && error < sizeMargin) || attempt == 3)
            break;
        if (error > 0) {
            appendRandom(payload, error);
        } else if (!QFile::resize(payload, published.payloadBytes + error)) {
            fail(QStringLiteral("cannot shrink ") + payload);
        }
        published.payloadBytes += error;
    }
    if (published.zipBytes > maximumReleaseSize)
        fail(QStringLiteral("the release is larger than the channel allows"));

    const QJsonObject manifest = QJsonDocument::fromJson(console.manifestBytes()).object();
    const QJsonObject release =
        QJsonDocument::fromJson(
            QByteArray::fromBase64(manifest.value(QStringLiteral("payload")).toString().toLatin1()))
            .object();
    published.sha256 = release.value(QStringLiteral("sha256")).toString();
    published.url = release.value(QStringLiteral("url")).toString();
    QDir(work + QStringLiteral("/release")).removeRecursively(); // the payload is in the zip now
    return published;
}

struct BaselineRun {
    double wall = 0, download = 0, hash = 0, check = 0, unpack = 0, selfTest = 0;
};

// curl to a file, sha256sum, the archive check under the bundle's interpreter with the
// environment the agent gives it, bsdtar into a folder, the unpacked bundle's self-test:
// timed as a whole and each.
BaselineRun runBaseline(const test::StandInConsole& console, const Published& release,
                        const QString& work, const QString& resources) {
    QTemporaryDir dir(work + QStringLiteral("/baseline-XXXXXX"));
    const QString file = dir.filePath(QStringLiteral("Tallowbay-2.4.5.zip"));
    const QString unpacked = dir.filePath(QStringLiteral("unpacked"));
    QDir().mkpath(unpacked);

    BaselineRun run;
    const SteadyClock::time_point begin = SteadyClock::now();
    runProgram(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--show-error"),
                                        QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                        console.caFile(), QStringLiteral("-o"), file, release.url});
    const SteadyClock::time_point downloaded = SteadyClock::now();
    const QByteArray sum = runProgram(QStringLiteral("sha256sum"), {file});
    const SteadyClock::time_point hashed = SteadyClock::now();
    if (sum.left(64) != release.sha256.toLatin1())
        fail(QStringLiteral("curl's download does not match the published digest"));
    runProgram(pythonURL(resources), {archiveCheckScriptPath(resources), file},
               environmentEntries(pythonEnv(resources)));
    const SteadyClock::time_point checked = SteadyClock::now();
    runProgram(QStringLiteral("bsdtar"),
               {QStringLiteral("-x"), QStringLiteral("-f"), file, QStringLiteral("-C"), unpacked});
    const SteadyClock::time_point extracted = SteadyClock::now();
    runProgram(unpacked + QStringLiteral("/Tallowbay.app/Contents/MacOS/Tallowbay"),
               {QStringLiteral("--self-test")});
    const SteadyClock::time_point end = SteadyClock::now();

    run.wall = secondsSince(begin, end);
    run.download = secondsSince(begin, downloaded);
    run.hash = secondsSince(downloaded, hashed);
    run.check = secondsSince(hashed, checked);
    run.unpack = secondsSince(checked, extracted);
    run.selfTest = secondsSince(extracted, end);
    return run;
}

// One staging by the agent's code, in a child process with a HOME of its own.
QJsonObject runAgent(const Options& options, const QString& work) {
    QTemporaryDir home(work + QStringLiteral("/home-XXXXXX"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--agent-run"), options.resources});
    if (!child.waitForFinished(-1))
        fail(QStringLiteral("the staging process did not run"));
    const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject result = QJsonDocument::fromJson(lines.last()).object();
    if (!result.value(QStringLiteral("ok")).toBool())
        fail(QStringLiteral("staging failed: ") + result.value(QStringLiteral("error")).toString());
    if (result.value(QStringLiteral("fetchHelperPeakKib")).toDouble() <= 0)
        fail(QStringLiteral("the fetch helper was never seen downloading: its memory is unknown"));
    return result;
}

QString cpuModel() {
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("model name"))
                return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return QStringLiteral("unknown CPU");
}

double kib(const QJsonObject& run, const char* key) {
    return run.value(QLatin1String(key)).toDouble();
}

// Peak memory of the agent process above what it held just before staging, in MiB.
double agentExtraMib(const QJsonObject& run) {
    return (kib(run, "hwmAfterKib") - kib(run, "rssBeforeKib")) / 1024.0;
}

// The fetch helper's peak resident size while it downloaded, in MiB: all of it is extra.
double fetchHelperMib(const QJsonObject& run) {
    return kib(run, "fetchHelperPeakKib") / 1024.0;
}

// The agent's extra peak plus the helper's peak: the two peaks need not coincide, so this is
// an upper bound of what both held together at any moment.
double peakExtraMib(const QJsonObject& run) {
    return agentExtraMib(run) + fetchHelperMib(run);
}

int benchmark(const Options& options) {
    utsname system{};
    ::uname(&system);
    std::printf("Staging benchmark, %s\n",
                qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)));
    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadAverage.open(QIODevice::ReadOnly)
                                ? loadAverage.readAll().split(' ').mid(0, 3).join(' ')
                                : QByteArray("unknown");
    std::printf("machine: %s, %u CPUs (nproc), %s %s, load average %s\n", qPrintable(cpuModel()),
                std::thread::hardware_concurrency(), system.sysname, system.release,
                load.constData());
    std::printf("bundle: %s\n", qPrintable(options.bundle));
    std::fflush(stdout);

    QTemporaryDir work;
    if (!work.isValid())
        fail(QStringLiteral("no temporary folder"));
    test::StandInConsole console(consolePort);
    const Published release = publishLargeRelease(console, options.bundle, work.path());
    std::printf("release: %lld bytes (limit %lld), payload %lld random bytes\n",
                static_cast<long long>(release.zipBytes),
                static_cast<long long>(maximumReleaseSize),
                static_cast<long long>(release.payloadBytes));
    std::fflush(stdout);
    startConsole(console);

    std::vector<BaselineRun> baselines;
    std::vector<QJsonObject> agents;
    std::printf("\n%-4s %-9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "run", "way", "wall s",
                "manif. s", "dl+hash s", "sha256 s", "check s", "unpack s", "self-t. s",
                "extra MiB", "tick gap", "100ms gap");
    for (int i = 0; i < options.runs; ++i) {
        const BaselineRun b = runBaseline(console, release, work.path(), options.resources);
        baselines.push_back(b);
        std::printf("%-4d %-9s %9.3f %9s %9.3f %9.3f %9.3f %9.3f %9.3f %9s %9s %9s\n", i + 1,
                    "baseline", b.wall, "-", b.download, b.hash, b.check, b.unpack, b.selfTest, "-",
                    "-", "-");
        std::fflush(stdout);
        const QJsonObject a = runAgent(options, work.path());
        agents.push_back(a);
        const auto f = [&](const char* key) { return a.value(QLatin1String(key)).toDouble(); };
        std::printf("%-4d %-9s %9.3f %9.3f %9.3f %9s %9.3f %9.3f %9.3f %9.1f %9.3f %9.3f\n", i + 1,
                    "agent", f("wall"), f("manifest"), f("download"), "-", f("check"), f("unpack"),
                    f("finish"), peakExtraMib(a), f("tickGap"), f("fineGap"));
        std::fflush(stdout);
    }

    const auto baselineMedian = [&](double BaselineRun::*field) {
        std::vector<double> values;
        for (const BaselineRun& b : baselines)
            values.push_back(b.*field);
        return median(values);
    };
    const auto agentMedian = [&](auto value) {
        std::vector<double> values;
        for (const QJsonObject& a : agents)
            values.push_back(value(a));
        return median(values);
    };
    const auto field = [](const char* key) {
        return [key](const QJsonObject& a) { return a.value(QLatin1String(key)).toDouble(); };
    };
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };

    const double baseWall = baselineMedian(&BaselineRun::wall);
    const double agentWall = agentMedian(field("wall"));
    // The ratio of the medians, and the median of the per-pair ratios.
    std::vector<double> pairRatios;
    for (size_t i = 0; i < agents.size(); ++i)
        pairRatios.push_back(agents[i].value(QStringLiteral("wall")).toDouble() /
                             baselines[i].wall);
    const double extra = agentMedian(peakExtraMib);
    const double tickGap = agentMedian(field("tickGap"));
    const bool hwmReset = std::all_of(agents.begin(), agents.end(), [](const QJsonObject& a) {
        return a.value(QStringLiteral("hwmReset")).toBool();
    });

    std::printf("\nMedians of %d runs each (alternating)      baseline      agent   target\n",
                options.runs);
    std::printf("wall time                                 %8.3f s %8.3f s\n", baseWall, agentWall);
    std::printf("  ratio agent / baseline                            %8.2f   <= 1.00  %s\n",
                agentWall / baseWall, verdict(agentWall / baseWall <= 1.0));
    std::printf("  (median of per-pair ratios                        %8.2f)\n", median(pairRatios));
    std::printf("  manifest fetch and check                       -  %8.3f s\n",
                agentMedian(field("manifest")));
    std::printf("  download (agent: + SHA-256 while streaming) %8.3f s %8.3f s\n",
                baselineMedian(&BaselineRun::download), agentMedian(field("download")));
    std::printf("  sha256sum                                 %8.3f s         -\n",
                baselineMedian(&BaselineRun::hash));
    std::printf("  archive check (validate_archive.py)       %8.3f s %8.3f s\n",
                baselineMedian(&BaselineRun::check), agentMedian(field("check")));
    std::printf("  unpack (bsdtar; agent: unpack helper)     %8.3f s %8.3f s\n",
                baselineMedian(&BaselineRun::unpack), agentMedian(field("unpack")));
    std::printf("  self-test (agent: + bundle check)         %8.3f s %8.3f s\n",
                baselineMedian(&BaselineRun::selfTest), agentMedian(field("finish")));
    std::printf("peak extra memory of agent and fetch helper        %8.1f MiB <= 32 MiB  %s\n",
                extra, verdict(extra <= 32.0));
    std::printf("  (agent process %.1f MiB above its VmRSS before staging, plus the fetch helper's "
                "VmHWM %.1f MiB, read from /proc every 2 ms while it ran)\n",
                agentMedian(agentExtraMib), agentMedian(fetchHelperMib));
    std::printf("  (VmRSS before staging %.1f MiB; VmHWM %s)\n",
                agentMedian(field("rssBeforeKib")) / 1024.0,
                hwmReset ? "reset through /proc/self/clear_refs before staging"
                         : "could not be reset: the peak may predate staging");
    std::printf("  largest helper program (max RSS of the reaped children) %8.1f MiB\n",
                agentMedian(field("helperPeakKib")) / 1024.0);
    std::printf("  unpack helper's VmHWM (after the fetch helper ended) %8.1f MiB\n",
                agentMedian(field("unpackHelperPeakKib")) / 1024.0);
    std::printf("CPU time: agent process %.2f s, its helper programs %.2f s\n",
                agentMedian(field("cpuSelf")), agentMedian(field("cpuHelpers")));
    std::printf("largest gap of the 2 s tick timer                  %8.3f s   <= 2.5 s   %s\n",
                tickGap, verdict(tickGap <= 2.5));
    std::printf("largest gap of a 100 ms timer                      %8.3f s\n",
                agentMedian(field("fineGap")));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "--agent-run") == 0)
        return agentRun(argc, argv, QString::fromLocal8Bit(argv[2]));

    QCoreApplication app(argc, argv);
    Options options;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--runs") && hasValue)
            options.runs = std::max(1, arguments[++i].toInt());
        else if (argument == QLatin1String("--bundle") && hasValue)
            options.bundle = QDir(arguments[++i]).absolutePath();
        else if (argument == QLatin1String("--resources") && hasValue)
            options.resources = QDir(arguments[++i]).absolutePath();
        else {
            std::fputs("usage: bench_staging [--runs N] [--bundle PATH.app] [--resources PATH]\n",
                       stderr);
            return 2;
        }
    }
    try {
        return benchmark(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "bench_staging: %s\n", qPrintable(failure.message));
        return 1;
    }
}
