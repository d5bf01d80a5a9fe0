#pragma once

#include <QString>

// Build-time constants. Their values are compiled into one small library per bundle
// (cmake/Constants.cmake), so a second bundle of another version costs one compile.
namespace tallowbay {

extern const char* const appVersion;       // "2.4.4"
extern const char* const website;          // web console origin, no trailing slash
extern const char* const updatePublicKey;  // Base64 of the 32-byte Ed25519 key
extern const char* const bundleIdentifier; // reverse-DNS identifier of the bundle
extern const char* const extraCaFile;      // PEM of a private CA; empty in release builds

// The key-chain service prefix: the bundle identifier without its last component, plus ".".
QString keychainPrefix();

} // namespace tallowbay
