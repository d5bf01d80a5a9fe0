#pragma once

#include <QStringView>

namespace tallowbay {

// Whether name is an environment variable that this platform's dynamic loader reads when a
// program starts (library search paths, libraries to preload or audit, binding mode, tunables).
// A child that inherits one loads or runs differently than it asked for, so service
// environments drop them. Linux (glibc's ld.so): every name beginning with "LD_", and
// "GLIBC_TUNABLES"; macOS (dyld): "DYLD_". Names are compared exactly, upper case included,
// as the loader does.
bool isDynamicLoaderVariable(QStringView name);

} // namespace tallowbay
