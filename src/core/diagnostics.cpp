#include "core/diagnostics.h"

namespace tallowbay {

// Information and above by default; QT_LOGGING_RULES may turn debug messages on.

Q_LOGGING_CATEGORY(coreLog, "tallowbay.core", QtInfoMsg)
Q_LOGGING_CATEGORY(updateLog, "tallowbay.update", QtInfoMsg)
Q_LOGGING_CATEGORY(settingsLog, "tallowbay.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(pairingLog, "tallowbay.pairing", QtInfoMsg)

} // namespace tallowbay
