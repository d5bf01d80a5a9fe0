#pragma once

namespace tallowbay {

class Clock;
class Desktop;
class ProcessControl;
class SecretStore;

// The OS services handed to the agent and the updater by constructor. Tests replace any of
// them with fakes; the program builds the real ones in platform/platform_factory.
struct Platform {
    Clock& clock;
    SecretStore& secrets;
    Desktop& desktop;
    ProcessControl& processes;
};

} // namespace tallowbay
