#include "update/updater.h"

namespace tallowbay {

int applyUpdates(const QStringList&) {
    // The hand-over is not built yet: refuse without touching any file.
    return 1;
}

} // namespace tallowbay
