/*
 * Keeps secrets in a map keyed by service and account, and counts each call before a forced
 * failure can end it. update() changes only an item that exists and otherwise reports
 * itemNotFound, leaving the add() to the caller.
 */
#include "support/fake_secret_store.h"

namespace tallowbay::test {

SecretStore::Status FakeSecretStore::update(const QString& service, const QString& account,
                                            const QByteArray& secret) {
    ++updateCalls;
    if (failUpdateWith)
        return *failUpdateWith;
    auto it = items.find({service, account});
    if (it == items.end())
        return Status::itemNotFound;
    *it = secret;
    return Status::success;
}

SecretStore::Status FakeSecretStore::add(const QString& service, const QString& account,
                                         const QByteArray& secret) {
    ++addCalls;
    if (failAddWith)
        return *failAddWith;
    // Replaces the secret when the key exists, so a second add() succeeds too.
    items.insert({service, account}, secret);
    return Status::success;
}

std::optional<QByteArray> FakeSecretStore::copyMatching(const QString& service,
                                                        const QString& account) {
    ++lookupCalls;
    if (lookupFails)
        return std::nullopt;
    auto it = items.constFind({service, account});
    if (it == items.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace tallowbay::test
