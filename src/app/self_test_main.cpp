/*
 * Runs the self-test on the bundle's own version, update key and resources and turns the outcome
 * into an exit status; the success line is written only once the test has passed.
 */
#include "app/self_test_main.h"

#include "app/built_constants.h"
#include "core/diagnostic_sink.h"
#include "core/self_test.h"
#include "platform/bundle.h"

#include <QByteArray>

#include <cstdio>

namespace tallowbay {

int runSelfTest() {
    // The self-test's output is its one line; no diagnostic reaches a stream or the log.
    silenceDiagnostics();
    const auto bundle = mainBundlePath();
    if (!bundle)
        return 1;
    const BundleConstants constants = builtConstants();
    const SelfTestInputs inputs{constants.version, constants.updatePublicKey, resourcesOf(*bundle)};
    if (!selfTestPasses(inputs))
        return 1;
    const QByteArray line =
        QStringLiteral("Tallowbay %1 native app self-test OK\n").arg(inputs.version).toUtf8();
    // Standard output may be buffered, so a write error can show as late as the flush; a lost line
    // then gives 1.
    if (std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout) !=
            static_cast<size_t>(line.size()) ||
        std::fflush(stdout) != 0)
        return 1;
    return 0;
}

} // namespace tallowbay
