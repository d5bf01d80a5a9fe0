#include "core/app_delegate.h"

#include "core/paths.h"
#include "platform/bundle.h"
#include "platform/child_process.h"

#include <QAction>

namespace tallowbay {

AppDelegate::AppDelegate(WithoutChannel, Platform platform_, BundleConstants constants_,
                         QString bundle_, Downloads* downloads, QObject* parent)
    : QObject(parent), platform(platform_), constants(std::move(constants_)),
      bundle(std::move(bundle_)), resources(resourcesOf(bundle)),
      configRoot(tallowbay::configRoot()), session(sessionDirectory()),
      statusLine(new QAction(QStringLiteral("启动中…"), this)),
      updateLine(new QAction(QStringLiteral("更新：等待检查"), this)), downloads_(downloads) {
    // Display-only lines: shown, but they cannot be chosen.
    statusLine->setEnabled(false);
    updateLine->setEnabled(false);
    for (const Service service : allServices)
        serviceFiles.emplace_back(service, config(service), statusFilePath(session, service));
}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::config(Service service) const {
    return configFilePath(configRoot, service);
}

} // namespace tallowbay
