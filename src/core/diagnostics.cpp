#include "core/diagnostics.h"

namespace tallowbay {

Q_LOGGING_CATEGORY(coreLog, "tallowbay.core")
Q_LOGGING_CATEGORY(updateLog, "tallowbay.update")
Q_LOGGING_CATEGORY(settingsLog, "tallowbay.settings")
Q_LOGGING_CATEGORY(pairingLog, "tallowbay.pairing")

} // namespace tallowbay
