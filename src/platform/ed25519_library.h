#pragma once

#include <QByteArray>

#include <memory>

namespace tallowbay {

// The system's Ed25519 signature check (RFC 8032, with S < L and no small-order key or R),
// present only while an object of this type lives. A process that checks one signature per
// update check then carries the library for that moment, not for the rest of its life:
// construction loads and initialises it, destruction unloads it again. Objects may live on
// several threads at once; the library stays until the last of them goes.
class Ed25519Library {
public:
    static constexpr qsizetype publicKeySize = 32;
    static constexpr qsizetype signatureSize = 64;

    // Throws PlatformError, with the system's reason, when the library cannot be loaded,
    // lacks the check or cannot be initialised.
    Ed25519Library();
    ~Ed25519Library();
    Ed25519Library(const Ed25519Library&) = delete;
    Ed25519Library& operator=(const Ed25519Library&) = delete;

    // Whether signature is a valid signature of message under the raw publicKey; false also
    // when either is not of its size above.
    bool verify(const QByteArray& publicKey, const QByteArray& message,
                const QByteArray& signature) const;

private:
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
};

} // namespace tallowbay
