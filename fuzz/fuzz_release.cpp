// What the manifest check reads once the signature holds: the outer document's two texts,
// their strict Base64 and the signed release document, each on the same arbitrary bytes, so
// the fuzzer reaches them without a valid signature. The strict Base64 reader also takes the
// standard encoding of the input bytes back to those bytes.
#include "core/base64.h"
#include "core/errors.h"
#include "fuzz_support.h"
#include "update/manifest.h"

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    FUZZ_CHECK(decodeBase64Strict(QString::fromLatin1(bytes.toBase64())) == bytes);

    try {
        const SignedManifest manifest = decodeSignedManifest(bytes);
        // Strict Base64 has exactly one text per byte string.
        for (const QString& text : {manifest.payload, manifest.signature}) {
            if (const auto decoded = decodeBase64Strict(text))
                FUZZ_CHECK(QString::fromLatin1(decoded->toBase64()) == text);
        }
    } catch (const PlatformError&) {
    }

    try {
        const Release release = decodeRelease(bytes);
        (void)release;
    } catch (const PlatformError&) {
    }
    return 0;
}
