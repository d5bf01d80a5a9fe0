#pragma once

#include "core/app_delegate.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/temp_home.h"

#include <QAction>

#include <memory>

namespace tallowbay::test {

// An AppDelegate of the test bundle in a temporary HOME, with fakes at the platform seam.
// The home comes first, so the agent's paths are computed inside it.
struct AgentHarness {
    AgentHarness() {
        agent = std::make_unique<AppDelegate>(Platform{clock, secrets, desktop, processes},
                                              QStringLiteral(TALLOWBAY_BUNDLE_DIR));
    }

    // A menu action (or other child) of the agent by its objectName; null when absent.
    template <class T = QAction> T* find(const char* name) const {
        return agent->findChild<T*>(QLatin1String(name));
    }

    TempHome home;
    FakeClock clock;
    FakeSecretStore secrets;
    FakeDesktop desktop;
    FakeProcessControl processes;
    std::unique_ptr<AppDelegate> agent;
};

} // namespace tallowbay::test
