#pragma once

#include "platform/secret_store.h"

#include <memory>
#include <mutex>

namespace tallowbay {

// The Secret Service (gnome-keyring, KWallet, …) through libsecret.
//
// Items carry exactly two attributes, "service" and "account" (no schema name), and their
// secret is opaque bytes. Items and collections that are locked are never unlocked here:
// that would need an interactive prompt while the caller's thread waits, so a locked store
// reads as no value and refuses writes. Every call has a deadline, so that a hung or frozen
// daemon cannot hold the caller for the D-Bus default of 25 s per message.
//
// The library is loaded on the first call, not at start: most runs of the agent never read
// or store a key. When it cannot be loaded, that is said once on standard error and every
// call fails (no value, or failed).
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(int deadlineMilliseconds = 5000,
                            const char* library = "libsecret-1.so.0");
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;

    Status update(const QString& service, const QString& account,
                  const QByteArray& secret) override;
    Status add(const QString& service, const QString& account, const QByteArray& secret) override;
    std::optional<QByteArray> copyMatching(const QString& service, const QString& account) override;
    QString userName() const override;

    struct Api; // the library's functions, once loaded

private:
    const Api* api();

    int deadlineMilliseconds_;
    const char* library_;
    std::once_flag loaded_;
    std::unique_ptr<Api> api_;
};

} // namespace tallowbay
