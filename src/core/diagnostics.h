#pragma once

#include "platform/platform_log.h"

#include <QLoggingCategory>

// One diagnostic category per subsystem. A failure that becomes a user message or a quiet
// retry is logged once, in its subsystem's category, with the operation and the error text
// (currentErrorText() inside a catch block). Never a secret.
namespace tallowbay {

Q_DECLARE_LOGGING_CATEGORY(coreLog)     // "tallowbay.core"
Q_DECLARE_LOGGING_CATEGORY(updateLog)   // "tallowbay.update"
Q_DECLARE_LOGGING_CATEGORY(settingsLog) // "tallowbay.settings"
Q_DECLARE_LOGGING_CATEGORY(pairingLog)  // "tallowbay.pairing"

} // namespace tallowbay
