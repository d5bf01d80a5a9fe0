// The check of the console's pairing answer on arbitrary bytes. Only its two documented errors
// may come out, and accepted tokens are usable ones.
#include "core/errors.h"
#include "fuzz_support.h"
#include "network/pairing_answer.h"

#include <QJsonValue>

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const PairingTokens tokens = pairingTokens(fuzz::bytesOf(data, size));
        FUZZ_CHECK(isUsableToken(QJsonValue(tokens.writeToken)));
        FUZZ_CHECK(isUsableToken(QJsonValue(tokens.workerToken)));
    } catch (const UpdateError& error) {
        FUZZ_CHECK(error.value == UpdateError::unavailable);
    } catch (const PlatformError&) {
    }
    return 0;
}
