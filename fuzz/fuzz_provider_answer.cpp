// The reading of the worker's test-mode output on arbitrary bytes: it never fails and always
// gives one of the three kinds of note text.
#include "fuzz_support.h"
#include "settings/provider_probe.h"

using namespace tallowbay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString message = providerTestMessage(fuzz::bytesOf(data, size));
    FUZZ_CHECK(message == providerTestSuccessText() ||
               message == providerTestGeneralFailureText() ||
               message.startsWith(QStringLiteral("连接验证失败：")));
    return 0;
}
