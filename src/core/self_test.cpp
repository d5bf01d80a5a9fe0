#include "core/self_test.h"

#include "core/base64.h"
#include "core/constants.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "platform/bundle.h"
#include "update/version.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace tallowbay {

bool selfTestPasses(const SelfTestInputs& inputs) {
    if (!versionNumbers(inputs.version))
        return false;
    const auto key = decodeBase64Strict(inputs.publicKey);
    if (!key || key->size() != 32)
        return false;
    const QString interpreter = pythonURL(inputs.resources);
    const QByteArray encoded = QFile::encodeName(interpreter);
    if (!QFileInfo(interpreter).isFile() || ::access(encoded.constData(), X_OK) != 0)
        return false;
    try {
        run(interpreter,
            {QStringLiteral("-I"), QStringLiteral("-B"), QStringLiteral("-c"),
             QStringLiteral("import sys,ssl,psutil;sys.path.insert(0,sys.argv[1]);"
                            "import mac_voice_worker,app_lifecycle"),
             inputs.resources},
            pythonEnv(inputs.resources));
    } catch (...) {
        return false;
    }
    return true;
}

int runSelfTest() {
    const auto bundle = mainBundlePath();
    if (!bundle)
        return 1;
    const SelfTestInputs inputs{QString::fromUtf8(appVersion), QString::fromUtf8(updatePublicKey),
                                resourcesOf(*bundle)};
    if (!selfTestPasses(inputs))
        return 1;
    const QByteArray line =
        QStringLiteral("Tallowbay %1 native app self-test OK\n").arg(inputs.version).toUtf8();
    if (std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout) !=
            static_cast<size_t>(line.size()) ||
        std::fflush(stdout) != 0)
        return 1;
    return 0;
}

} // namespace tallowbay
