#pragma once

#include "app/built_constants.h"
#include "core/app_delegate.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/fake_process_control.h"
#include "support/fake_secret_store.h"
#include "support/temp_home.h"
#include "update/downloads.h"

#include <QAction>

#include <memory>

namespace tallowbay::test {

// An AppDelegate of the test bundle, with this build's constants, in a temporary HOME, with
// fakes at the platform seam except for the secret store, which is a Store: the in-memory
// fake, or the real one (LibsecretStore, inside tests/support/with-keyring). The home comes
// first, so the agent's paths are computed inside it. The update channel is the real one
// unless the test hands in its own.
template <class Store> struct BasicAgentHarness {
    explicit BasicAgentHarness(std::unique_ptr<Downloads> downloads = nullptr) {
        const Platform platform{clock, secrets, desktop, processes};
        const QString bundle = QStringLiteral(TALLOWBAY_BUNDLE_DIR);
        agent = downloads ? std::make_unique<AppDelegate>(platform, builtConstants(), bundle,
                                                          std::move(downloads))
                          : std::make_unique<AppDelegate>(platform, builtConstants(), bundle);
    }

    // A menu action (or other child) of the agent by its objectName; null when absent.
    template <class T = QAction> T* find(const char* name) const {
        return agent->findChild<T*>(QLatin1String(name));
    }

    TempHome home;
    FakeClock clock;
    Store secrets;
    FakeDesktop desktop;
    FakeProcessControl processes;
    std::unique_ptr<AppDelegate> agent;
};

using AgentHarness = BasicAgentHarness<FakeSecretStore>;

} // namespace tallowbay::test
