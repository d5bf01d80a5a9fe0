#include "platform/ed25519_library.h"

#include "platform/platform_error.h"

#include <dlfcn.h>
#include <memory>
#include <sodium.h>
#include <string>
#include <type_traits>

namespace tallowbay {

namespace {

// libsodium by the soname of Debian 12's package, so that the dynamic loader's own search finds
// it exactly where it found the library when the agent linked it: in the system's library
// folders, through the loader's cache. No path is built here or read from the program's
// settings, and the executables carry no run path, so no working or bundle folder is searched.
constexpr const char* libraryName = "libsodium.so.23";

std::string loaderError(const char* fallback) {
    const char* reason = ::dlerror();
    return reason ? std::string(reason) : std::string(libraryName) + ": " + fallback;
}

} // namespace

struct Ed25519Library::Loaded {
    void* handle = nullptr;
    decltype(&::crypto_sign_verify_detached) verifyDetached = nullptr;
    decltype(&::randombytes_close) closeRandom = nullptr;

    ~Loaded() {
        // Initialisation may have opened /dev/urandom where getrandom() is not offered; the
        // descriptor would stay open past the unload, one more for every check.
        if (closeRandom)
            (void)closeRandom();
        (void)::dlclose(handle);
    }
};

Ed25519Library::Ed25519Library() {
    void* handle = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw PlatformError(loaderError("cannot be loaded"));
    auto loaded = std::make_unique<Loaded>();
    loaded->handle = handle;
    const auto resolve = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        if (!function)
            throw PlatformError(loaderError("has no function") + " " + name);
    };
    resolve(loaded->verifyDetached, "crypto_sign_verify_detached");
    resolve(loaded->closeRandom, "randombytes_close");
    decltype(&::sodium_init) initialise = nullptr;
    resolve(initialise, "sodium_init");
    // Every load starts uninitialised (the library's state goes with its pages), so each one
    // picks the code for this processor again. 1 means another holder initialised it already.
    if (initialise() < 0)
        throw PlatformError(std::string(libraryName) + ": cannot be initialised");
    loaded_ = std::move(loaded);
}

Ed25519Library::~Ed25519Library() = default;

bool Ed25519Library::verify(const QByteArray& publicKey, const QByteArray& message,
                            const QByteArray& signature) const {
    static_assert(publicKeySize == crypto_sign_PUBLICKEYBYTES &&
                  signatureSize == crypto_sign_BYTES);
    if (publicKey.size() != publicKeySize || signature.size() != signatureSize)
        return false;
    // Ed25519 hashes the whole message itself.
    return loaded_->verifyDetached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                   reinterpret_cast<const unsigned char*>(message.constData()),
                                   static_cast<unsigned long long>(message.size()),
                                   reinterpret_cast<const unsigned char*>(publicKey.constData())) ==
           0;
}

} // namespace tallowbay
