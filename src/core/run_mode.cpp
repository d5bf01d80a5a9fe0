/*
 * Maps the arguments to a mode; the order of the tests lets --apply-update win over --self-test.
 */
#include "core/run_mode.h"

namespace tallowbay {

RunMode runMode(const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--apply-update")))
        return RunMode::updater;
    if (arguments.contains(QStringLiteral("--self-test")))
        return RunMode::selfTest;
    return RunMode::agent;
}

} // namespace tallowbay
