#pragma once

#include <QString>

namespace tallowbay {

struct SelfTestInputs {
    QString version;   // the bundle's version
    QString publicKey; // the bundle's update key, Base64
    QString resources; // the bundle's Resources directory
};

// Runs the self-test's checks in order: the version parses, the key decodes from strict
// Base64 to 32 bytes, the interpreter exists and is executable, and it imports the service
// modules. True when every check passes.
bool selfTestPasses(const SelfTestInputs& inputs);

} // namespace tallowbay
