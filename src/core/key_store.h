#pragma once

#include <QString>

#include <optional>

namespace tallowbay {

class SecretStore;

// keychainPrefix: the bundle's (BundleConstants::keychainPrefix), which names its items.

// Stores key as the provider's API key (service = keychainPrefix + provider, account = the
// user's login name), replacing an existing item. Throws UpdateError::unavailable on any
// failure. The key is never logged.
void storeProviderKey(SecretStore& store, const QString& keychainPrefix, const QString& provider,
                      const QString& key);

// The provider's stored key; no value when there is none, on any error, or when the stored
// bytes are not valid UTF-8.
std::optional<QString> providerKey(SecretStore& store, const QString& keychainPrefix,
                                   const QString& provider);

} // namespace tallowbay
