/*
 * Defines both logging categories; by default each drops debug messages.
 */
#include "network/network_log.h"

namespace tallowbay {

Q_LOGGING_CATEGORY(networkLog, "tallowbay.network", QtInfoMsg)
Q_LOGGING_CATEGORY(pairingNetworkLog, "tallowbay.pairing", QtInfoMsg)

} // namespace tallowbay
