#include "core/agent_main.h"

#include "core/app_delegate.h"
#include "platform/bundle.h"
#include "platform/linux/platform_factory.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

namespace tallowbay {

int runAgent(int argc, char** argv) {
    QApplication app(argc, argv);
    // An accessory application: no taskbar entry of its own, and closing its windows never
    // ends it; only a termination request does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Tallowbay"));
    QApplication::setDesktopFileName(QString());

    const auto bundle = mainBundlePath();
    if (!bundle) {
        std::fputs("Tallowbay must run from inside its application bundle\n", stderr);
        return 1;
    }

    LinuxPlatform platform([] { QCoreApplication::quit(); });
    AppDelegate delegate(platform.view(), *bundle);
    return QApplication::exec();
}

} // namespace tallowbay
