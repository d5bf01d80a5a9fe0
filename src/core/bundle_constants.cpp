/*
 * A bundleIdentifier of "org.example.agent" gives "org.example."; one without a dot gives just
 * ".".
 */
#include "core/bundle_constants.h"

namespace tallowbay {

QString BundleConstants::keychainPrefix() const {
    const auto dot = bundleIdentifier.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? QString() : bundleIdentifier.left(dot)) + QLatin1Char('.');
}

} // namespace tallowbay
