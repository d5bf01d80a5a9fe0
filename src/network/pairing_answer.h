#pragma once

#include "shared/pairing_wire.h"

#include <QByteArray>

// What the fetch helper takes from the web console's answer to a pairing request.
namespace tallowbay {

// The tokens of the body of a pairing answer. The body must be JSON whose top level is an
// object all of whose values are strings, holding a usable "write_token" and "worker_token";
// other string members are ignored. Throws PlatformError when the body is not JSON (or not
// UTF-8), UpdateError::unavailable when it breaks any other rule.
PairingTokens pairingTokens(const QByteArray& body);

} // namespace tallowbay
