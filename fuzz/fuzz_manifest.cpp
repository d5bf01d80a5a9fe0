// The update manifest check on arbitrary bytes, with the build's own key and origin (the
// development key, whose private half signs the seed manifests). Only the two documented
// errors may come out; an accepted release meets every rule of the release document.
#include "app/built_constants.h"
#include "core/errors.h"
#include "core/version.h"
#include "fuzz_support.h"
#include "update/manifest.h"

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const BundleConstants built = builtConstants();
    const QByteArray manifest = fuzz::bytesOf(data, size);
    Release release;
    try {
        release = verifyManifest(manifest, built.updatePublicKey, built.website);
    } catch (const UpdateError& error) {
        FUZZ_CHECK(error.value == UpdateError::invalidManifest);
        return 0;
    } catch (const PlatformError&) {
        return 0;
    }
    FUZZ_CHECK(manifest.size() <= maximumManifestSize);
    FUZZ_CHECK(versionNumbers(release.version).has_value());
    FUZZ_CHECK(release.size >= 1 && release.size <= maximumReleaseSize);
    FUZZ_CHECK(release.sha256.size() == 64);
    FUZZ_CHECK(release.url == releaseArchiveURL(built.website, release.version));
    FUZZ_CHECK(release.minimum_macos > minimumMacosFloor);
    return 0;
}
