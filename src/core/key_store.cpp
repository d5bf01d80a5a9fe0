#include "core/key_store.h"

#include "core/errors.h"
#include "platform/secret_store.h"

#include <QStringDecoder>

namespace tallowbay {

void storeProviderKey(SecretStore& store, const QString& keychainPrefix, const QString& provider,
                      const QString& key) {
    const QString service = keychainPrefix + provider;
    const QString account = store.userName();
    const QByteArray secret = key.toUtf8();
    // Update first and add only when the item is missing: one item per (service, account).
    SecretStore::Status status = store.update(service, account, secret);
    if (status == SecretStore::Status::itemNotFound)
        status = store.add(service, account, secret);
    if (status != SecretStore::Status::success)
        throw UpdateError(UpdateError::unavailable);
}

std::optional<QString> providerKey(SecretStore& store, const QString& keychainPrefix,
                                   const QString& provider) {
    const auto secret = store.copyMatching(keychainPrefix + provider, store.userName());
    if (!secret)
        return std::nullopt;
    // The stored bytes come back exactly: a leading U+FEFF is part of the key, not a marker
    // to drop, and invalid UTF-8 is no key at all rather than one with replacement marks.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*secret);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tallowbay
