#include "platform/loader_variables.h"

#include <QLatin1String>

namespace tallowbay {

// glibc's loader takes its library paths, preloads, audit modules and binding mode from names
// with this prefix (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, LD_BIND_NOW, ...), and the set
// grows between releases, so the prefix is the rule rather than a list of today's names.
// GLIBC_TUNABLES is read by the same loader at start (memory allocator, hardware capabilities,
// the loader's own settings), so it goes with them.
bool isDynamicLoaderVariable(QStringView name) {
    return name.startsWith(QLatin1String("LD_")) || name == QLatin1String("GLIBC_TUNABLES");
}

} // namespace tallowbay
