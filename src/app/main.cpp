// Entry point: chooses the run mode from the command line and nothing else.
#include "app/agent_main.h"
#include "app/self_test_main.h"
#include "app/updater_main.h"
#include "core/run_mode.h"
#include "platform/file_system.h"
#include "platform/standard_descriptors.h"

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
        return tallowbay::runUpdater(arguments);
    case tallowbay::RunMode::selfTest:
        return tallowbay::runSelfTest();
    case tallowbay::RunMode::agent:
        break;
    }
    return tallowbay::runAgent(argc, argv);
}
