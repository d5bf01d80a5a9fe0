#pragma once

#include "platform/secret_store.h"

namespace tallowbay {

// The Secret Service (gnome-keyring, KWallet, …) through libsecret. Items carry exactly two
// attributes, "service" and "account", under the schema "<bundle id>.ProviderKey". Every call
// has a deadline so that a hung daemon cannot freeze the agent.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(int deadlineMilliseconds = 5000);

    Status update(const QString& service, const QString& account,
                  const QByteArray& secret) override;
    Status add(const QString& service, const QString& account, const QByteArray& secret) override;
    std::optional<QByteArray> copyMatching(const QString& service,
                                           const QString& account) override;
    QString userName() const override;

private:
    int deadlineMilliseconds_;
};

} // namespace tallowbay
