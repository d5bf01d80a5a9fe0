#pragma once

#include "core/bundle_constants.h"

namespace tallowbay {

// The constants this executable's bundle was built with. Defined by a file generated per
// bundle version (cmake/Constants.cmake), linked beside the composition roots. Only the roots
// (and tests, benchmarks and fuzz targets, which stand in for them) call it; everything else
// is handed the values.
BundleConstants builtConstants();

} // namespace tallowbay
