#pragma once

#include <QString>

namespace tallowbay {

// What a bundle is built with: fixed per build (one set per bundle version), read once by
// the composition roots and handed to everything that needs one of them.
struct BundleConstants {
    QString version;          // the build's version, e.g. "2.4.4"
    QString website;          // web console origin, no trailing slash
    QString updatePublicKey;  // Base64 of the 32-byte Ed25519 key of the update channel
    QString bundleIdentifier; // reverse-DNS identifier of the bundle
    QString extraCaFile;      // PEM of a private CA trusted besides the system's; "" for none

    // The key-chain service prefix: the bundle identifier without its last component, plus ".".
    QString keychainPrefix() const;
};

} // namespace tallowbay
