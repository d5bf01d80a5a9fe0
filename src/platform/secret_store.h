#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tallowbay {

// The OS secret store, reduced to what the provider key store needs: opaque bytes under a
// (service, account) pair. On Linux this is the Secret Service (libsecret); on macOS the
// login key chain's generic passwords.
class SecretStore {
public:
    enum class Status { success, itemNotFound, failed };

    virtual ~SecretStore() = default;

    // Replaces the secret of the existing item of (service, account).
    // itemNotFound when there is none; failed for every other problem.
    virtual Status update(const QString& service, const QString& account,
                          const QByteArray& secret) = 0;
    // Creates the item of (service, account) with secret.
    virtual Status add(const QString& service, const QString& account,
                       const QByteArray& secret) = 0;
    // The secret of the item of (service, account); no value when there is none or on error.
    virtual std::optional<QByteArray> copyMatching(const QString& service,
                                                   const QString& account) = 0;
    // The login name of the current user, the account of every item.
    virtual QString userName() const = 0;
};

} // namespace tallowbay
