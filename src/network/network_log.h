#pragma once

#include <QLoggingCategory>

namespace tallowbay {

// The network layer's diagnostic category, "tallowbay.network": the HTTPS clients of the
// update channel and of pairing, and the fetch helper that runs them.
Q_DECLARE_LOGGING_CATEGORY(networkLog)
// What the pairing session says goes under the agent's pairing category, "tallowbay.pairing",
// beside what the agent itself logs about the pairing.
Q_DECLARE_LOGGING_CATEGORY(pairingNetworkLog)

} // namespace tallowbay
