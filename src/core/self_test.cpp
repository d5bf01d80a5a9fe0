/*
 * Checks a bundle from cheap to costly: the version and key are decoded first, then the
 * interpreter is looked up on disk, and only then is it started to import the service modules. The
 * first failure ends the checks with false.
 */
#include "core/self_test.h"

#include "core/base64.h"
#include "core/diagnostics.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "core/run_program.h"
#include "core/services.h"
#include "core/version.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <unistd.h>

namespace tallowbay {
namespace {

// The interpreter's check of the runtime: ssl and psutil, then, from Resources, the modules of
// the service scripts the self-test imports and the lifecycle module they share.
QString runtimeImportCheck() {
    // With the worker as the only row marked for import, the program ends in "import
    // mac_voice_worker,app_lifecycle". Resources arrives as sys.argv[1], so a quote in its path
    // cannot break the program text.
    QStringList modules;
    for (const Service service : allServices)
        if (serviceRow(service).importedBySelfTest)
            modules.append(scriptFileName(service).chopped(3)); // without ".py"
    modules.append(QStringLiteral("app_lifecycle"));
    return QStringLiteral("import sys,ssl,psutil;sys.path.insert(0,sys.argv[1]);import ") +
           modules.join(QLatin1Char(','));
}

} // namespace

bool selfTestPasses(const SelfTestInputs& inputs) {
    if (!versionNumbers(inputs.version))
        return false;
    const auto key = decodeBase64Strict(inputs.publicKey);
    if (!key || key->size() != 32)
        return false;
    const QString interpreter = pythonURL(inputs.resources);
    const QByteArray encoded = QFile::encodeName(interpreter);
    // access() can also grant X_OK on a directory, so isFile() is needed too.
    if (!QFileInfo(interpreter).isFile() || ::access(encoded.constData(), X_OK) != 0)
        return false;
    try {
        // -I makes Python ignore PYTHON* variables and the user's site directory; -B keeps the
        // imports from writing bytecode into Resources.
        run(interpreter,
            {QStringLiteral("-I"), QStringLiteral("-B"), QStringLiteral("-c"), runtimeImportCheck(),
             inputs.resources},
            pythonEnv(inputs.resources));
    } catch (...) {
        qCWarning(coreLog) << "self-test: the service runtime check failed:" << currentErrorText();
        return false;
    }
    return true;
}

} // namespace tallowbay
