// Entry point: chooses the run mode from the command line and nothing else.
#include "core/agent_main.h"
#include "core/paths.h"
#include "core/run_mode.h"
#include "core/self_test.h"
#include "platform/standard_descriptors.h"
#include "update/updater.h"

#include <QStringList>

int main(int argc, char** argv) {
    // Before anything else opens a descriptor or reads a location.
    tallowbay::openStandardDescriptors();
    tallowbay::makeHomeAbsolute();

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    switch (tallowbay::runMode(arguments)) {
    case tallowbay::RunMode::updater:
        return tallowbay::applyUpdates(arguments);
    case tallowbay::RunMode::selfTest:
        return tallowbay::runSelfTest();
    case tallowbay::RunMode::agent:
        break;
    }
    return tallowbay::runAgent(argc, argv);
}
