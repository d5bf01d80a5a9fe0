#pragma once

#include "platform/clock.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/linux_process_control.h"
#include "platform/platform.h"

#include <functional>

namespace tallowbay {

// The real Linux implementations of the platform seam, owned in one place.
struct LinuxPlatform {
    LinuxPlatform(QString identifier, std::function<void()> terminate)
        : desktop(std::move(identifier), std::move(terminate)) {}

    SystemClock clock;
    LibsecretStore secrets;
    LinuxDesktop desktop;
    LinuxProcessControl processes;

    Platform view() { return Platform{clock, secrets, desktop, processes}; }
};

} // namespace tallowbay
