#include "app/updater_main.h"

#include "app/built_constants.h"
#include "platform/linux/linux_process_control.h"
#include "update/updater.h"

namespace tallowbay {

int runUpdater(const QStringList& arguments) {
    LinuxProcessControl processes;
    return applyUpdates(arguments, UpdaterSetup{processes, builtConstants().bundleIdentifier});
}

} // namespace tallowbay
