// The two end-to-end flows the agent's users wait for, timed as the end-to-end tests run them:
//
//  - update: agent 2.4.4, installed in a temporary Applications folder with both services
//    configured, finds 2.4.5 on the stand-in console at its first check (10 s after launch,
//    a fixed wait of the product), stages it, drains, hands over to the updater, and the new
//    version confirms (update-ready.json, no update-attempt.json). Timed from launch to
//    confirmed; the agents run as real processes.
//  - pairing: an unconfigured agent (the real AppDelegate with the real supervisor and
//    processes, in a child process of this program with a temporary HOME; only the desktop
//    and the secret store are fakes) opens its settings window; the console's password is
//    typed into it and the pair button clicked. Timed from launch to the paired note, and
//    from the click to the paired note.
//
// Usage: bench_end_to_end [--runs N]   (N pairings and N updates; default 3 and 1)
// Needs the development port 8443 free: run it in a private network namespace. Prints
// figures; fails only when a flow does not complete.
#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "figures.h"
#include "platform/clock.h"
#include "platform/linux/linux_process_control.h"
#include "support/fake_desktop.h"
#include "support/fake_secret_store.h"
#include "support/stand_in_console.h"
#include "support/temp_home.h"
#include "support/update_scenario.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tallowbay;
using tallowbay::bench::median;
using namespace tallowbay::test;

namespace {

const QString pairedText =
    QStringLiteral("配对成功。请停止旧终端代理，避免重复领取任务。正在启动后台服务。");

// Runs the event loop until condition holds; false after timeoutMs.
template <class Condition> bool waitFor(Condition condition, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qSleep(1);
    }
    return true;
}

// One pairing, in this (child) process: prints "launch-to-paired click-to-paired" in ms.
int pairingRun(int argc, char** argv, const QString& password) {
    TempHome home;
    QTemporaryDir runtime; // the agent's single-instance lock lives here, 0700
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);

    SystemClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    LinuxProcessControl processes;
    AppDelegate agent(Platform{clock, secrets, desktop, processes}, builtConstants(),
                      QStringLiteral(TALLOWBAY_BUNDLE_DIR));
    QElapsedTimer elapsed;
    elapsed.start();
    agent.applicationDidFinishLaunching();
    if (!agent.window || !agent.note) {
        std::fputs("no settings window at launch\n", stderr);
        return 1;
    }
    auto* field = agent.window->findChild<QLineEdit*>(QStringLiteral("password"));
    auto* button = agent.window->findChild<QPushButton*>(QStringLiteral("pairButton"));
    if (!field || !button) {
        std::fputs("the settings window has no password field or pair button\n", stderr);
        return 1;
    }
    QTest::keyClicks(field, password);
    const qint64 clickedAt = elapsed.elapsed();
    QTest::mouseClick(button, Qt::LeftButton);
    if (!waitFor([&] { return agent.note->text() == pairedText; }, 60'000)) {
        std::fprintf(stderr, "not paired: %s\n", qPrintable(agent.note->text()));
        return 1;
    }
    const qint64 pairedAt = elapsed.elapsed();
    std::printf("%lld %lld\n", static_cast<long long>(pairedAt),
                static_cast<long long>(pairedAt - clickedAt));
    std::fflush(stdout);

    // Drains the services it started before leaving.
    waitFor([&] { return agent.processes.size() == 2; }, 10'000);
    agent.quit();
    waitFor([&] { return desktop.terminateRequests > 0; }, 30'000);
    agent.applicationShouldTerminate();
    return 0;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

int benchmark(int pairings, int updates) {
    QString why;
    const std::unique_ptr<StandInConsole> console = consolePublishingNextVersion(&why);
    if (!console) {
        std::fprintf(stderr, "bench_end_to_end: %s\n", qPrintable(why));
        return 1;
    }

    std::vector<double> launchToPaired, clickToPaired;
    for (int i = 0; i < pairings; ++i) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--pairing-run")});
        // The password goes through standard input, never on a command line.
        child.write(console->adminPassword().toUtf8() + '\n');
        child.closeWriteChannel();
        // The agent's log goes to standard error: shown only when the pairing fails.
        if (!child.waitForFinished(120'000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            std::fprintf(stderr, "%s\nbench_end_to_end: pairing %d did not complete\n",
                         child.readAllStandardError().constData(), i + 1);
            return 1;
        }
        const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
        launchToPaired.push_back(figures.value(0).toDouble());
        clickToPaired.push_back(figures.value(1).toDouble());
        std::printf("pairing %d: launch to paired %.0f ms, click to paired %.0f ms\n", i + 1,
                    launchToPaired.back(), clickToPaired.back());
        std::fflush(stdout);
    }

    // Each update run installs 2.4.4 afresh, so 2.4.5 is new to it.
    std::vector<double> updateSeconds;
    for (int i = 0; i < updates; ++i) {
        UpdateScenario scenario;
        QElapsedTimer clock;
        clock.start();
        scenario.startInstalled();
        const bool confirmed = waitFor(
            [&] {
                return versionOf(scenario.installed) == QLatin1String("2.4.5") &&
                       !QFileInfo::exists(scenario.supportFile("update-attempt.json")) &&
                       QFileInfo::exists(scenario.supportFile("update-ready.json"));
            },
            120'000);
        const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        scenario.box.stopEverythingInside();
        if (!confirmed) {
            std::fprintf(stderr, "bench_end_to_end: update %d was not confirmed in 120 s\n", i + 1);
            return 1;
        }
        updateSeconds.push_back(seconds);
        std::printf("update %d: launch to confirmed %.2f s\n", i + 1, seconds);
        std::fflush(stdout);
    }

    const double paired = median(launchToPaired);
    const double update = median(updateSeconds);
    std::printf("\nMedians                                          measured   target\n");
    std::printf("update, launch to confirmed (10 s fixed wait)   %8.2f s   <= 14.9 s  %s\n", update,
                verdict(update <= 14.9));
    std::printf("pairing, launch to paired                       %8.0f ms  <= 250 ms  %s\n", paired,
                verdict(paired <= 250));
    std::printf("  (click to paired %.0f ms; %d pairing(s), %d update(s))\n", median(clickToPaired),
                pairings, updates);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && qstrcmp(argv[1], "--pairing-run") == 0) {
        char line[256] = {};
        if (!std::fgets(line, sizeof line, stdin))
            return 1;
        const QString password = QString::fromUtf8(line).trimmed();
        return pairingRun(argc, argv, password);
    }
    QCoreApplication app(argc, argv);
    int pairings = 3;
    int updates = 1;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--runs") && i + 1 < arguments.size()) {
            pairings = updates = std::max(1, arguments[++i].toInt());
        } else {
            std::fputs("usage: bench_end_to_end [--runs N]\n", stderr);
            return 2;
        }
    }
    return benchmark(pairings, updates);
}
