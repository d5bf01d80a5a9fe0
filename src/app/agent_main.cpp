#include "app/agent_main.h"

#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "core/background_work.h"
#include "core/diagnostic_sink.h"
#include "core/diagnostics.h"
#include "core/tick_trace.h"
#include "platform/bundle.h"
#include "platform/linux/platform_factory.h"
#include "platform/linux/termination_signals.h"
#include "update/cut_swap.h"
#include "update/downloads.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace tallowbay {
namespace {

// How long a leaving agent gives background jobs to wind up once their programs are ended.
constexpr std::chrono::milliseconds leavingGrace{2'000};

} // namespace

int runAgent(int argc, char** argv) {
    // The agent's diagnostics, Qt's own included, from the first message on; the log is cut
    // at each launch by the rule of the services' logs.
    installDiagnosticLog(diagnosticLogPath(), DiagnosticLogStart::cutFirst);
    // The command line is the run mode's business alone: Qt sees only the program name, so
    // that arguments such as "-platform" are ignored like any other.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    // An accessory application: no taskbar entry of its own, and closing its windows never
    // ends it; only a termination request does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Tallowbay"));
    QApplication::setDesktopFileName(QString());

    const BundleConstants constants = builtConstants();
    // A swap cut short between its two renames leaves nothing at the installed path; the
    // bundle that belongs there goes back before this copy looks at where it runs from (a
    // copy that ran from the bundle put back then runs from the installed path).
    const auto restored = restoreCutSwapAtStart(LinuxProcessControl(), constants.bundleIdentifier);
    const auto bundle = mainBundlePath();
    if (!bundle) {
        std::fputs("Tallowbay must run from inside its application bundle\n", stderr);
        return 1;
    }
    if (restored && *bundle != *restored &&
        QFileInfo(*bundle).path() == QFileInfo(*restored).path()) {
        // This copy runs from the bundle left beside the installed one: the installed one runs.
        try {
            LinuxProcessControl().openApplication(*restored);
        } catch (...) {
            qCWarning(updateLog) << "cannot open" << *restored << "-" << currentErrorText();
        }
        return 0;
    }

    // Every termination request (menu quit once drained, a signal, a second copy) asks the
    // agent first: granted at once when no service runs, otherwise turned
    // into drain-then-quit, whose end asks again.
    AppDelegate* agent = nullptr;
    LinuxPlatform platform(constants.bundleIdentifier, [&agent] {
        if (!agent || agent->applicationShouldTerminate())
            QCoreApplication::exit(0);
    });
    // Where each supervision step is noted, for tests that watch the agent from outside.
    openTickTrace(qEnvironmentVariable("TALLOWBAY_TICK_TRACE"));
    AppDelegate delegate(platform.view(), constants, *bundle,
                         std::make_unique<Downloads>(constants));
    agent = &delegate;
    // SIGTERM, SIGINT and SIGHUP are termination requests like any other.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::requested, &delegate,
                     [&platform] { platform.desktop.requestTerminate(); });

    // The launch sequence runs once the event loop is up, so that its own termination
    // request (another copy is already running) can leave the loop.
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        // Only the copy that stayed (it has a status menu) answers later copies.
        if (delegate.statusMenu)
            platform.desktop.listenForActivation([&delegate] { delegate.applicationActivated(); });
    });
    const int status = QApplication::exec();
    agent = nullptr;
    // Leaving never waits for background work: its programs are ended now, with everything
    // they started, and no result of it is delivered any more. Jobs that only compute get a
    // moment to finish their clean-up; one still busy after that is abandoned, and the process
    // ends without tearing down what it may still be using.
    if (!leaveBackgroundWork(leavingGrace)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace tallowbay
