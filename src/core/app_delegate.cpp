/*
 * Sets up the agent's state record: its paths, two status lines and the file names of each
 * service. The shorter constructor makes the update client itself and delegates to the longer one,
 * which takes the client over.
 */
#include "core/app_delegate.h"

#include "core/paths.h"
#include "platform/bundle.h"
#include "platform/child_process.h"
#include "update/downloads.h"

#include <QAction>

namespace tallowbay {

// resources reads the member bundle because bundle_ has already been moved from; this relies on
// bundle being declared before resources.
AppDelegate::AppDelegate(Platform platform_, BundleConstants constants_, QString bundle_,
                         std::unique_ptr<Downloads> downloads, QObject* parent)
    : QObject(parent), platform(platform_), constants(std::move(constants_)),
      bundle(std::move(bundle_)), resources(resourcesOf(bundle)),
      configRoot(tallowbay::configRoot()), session(sessionDirectory()),
      statusLine(new QAction(QStringLiteral("启动中…"), this)),
      updateLine(new QAction(QStringLiteral("更新：等待检查"), this)),
      downloads_(downloads.release()) {
    downloads_->setParent(this);
    downloads_->setHelpers(bundle);
    // Display-only lines: shown, but they cannot be chosen.
    statusLine->setEnabled(false);
    updateLine->setEnabled(false);
    for (const char* service : serviceNames) {
        const QString name = QLatin1String(service);
        serviceFiles.emplace_back(name, config(name), statusFilePath(session, name));
    }
}

// constants_ is copied, not moved: the client is built from it too, and the order in which
// arguments are evaluated is unspecified.
AppDelegate::AppDelegate(Platform platform_, BundleConstants constants_, QString bundle_,
                         QObject* parent)
    : AppDelegate(platform_, constants_, std::move(bundle_),
                  std::make_unique<Downloads>(constants_), parent) {}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::config(const QString& name) const {
    return configFilePath(configRoot, name);
}

} // namespace tallowbay
