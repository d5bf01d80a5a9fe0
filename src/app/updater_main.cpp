#include "app/updater_main.h"

#include "app/built_constants.h"
#include "core/diagnostic_sink.h"
#include "platform/linux/linux_process_control.h"
#include "update/updater.h"

namespace tallowbay {

int runUpdater(const QStringList& arguments) {
    // The agent's log, when it has one: the updater's failures are the ones that matter most.
    installDiagnosticLog(diagnosticLogPath(), DiagnosticLogStart::appendToExisting);
    LinuxProcessControl processes;
    return applyUpdates(arguments, UpdaterSetup{processes, builtConstants().bundleIdentifier});
}

} // namespace tallowbay
