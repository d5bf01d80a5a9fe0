#pragma once

#include "platform/secret_store.h"

namespace tallowbay {

// The Secret Service (gnome-keyring, KWallet, …) through libsecret.
//
// Items carry exactly two attributes, "service" and "account" (no schema name), and their
// secret is opaque bytes. Items and collections that are locked are never unlocked here:
// that would need an interactive prompt while the caller's thread waits, so a locked store
// reads as no value and refuses writes. Every call has a deadline, so that a hung or frozen
// daemon cannot hold the caller for the D-Bus default of 25 s per message.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(int deadlineMilliseconds = 5000);

    Status update(const QString& service, const QString& account,
                  const QByteArray& secret) override;
    Status add(const QString& service, const QString& account, const QByteArray& secret) override;
    std::optional<QByteArray> copyMatching(const QString& service, const QString& account) override;
    QString userName() const override;

private:
    int deadlineMilliseconds_;
};

} // namespace tallowbay
