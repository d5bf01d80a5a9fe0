// The agent's update channel: the state record's constructors that hand it its client, make
// the client a child of the agent and point it at the bundle's fetch helper.
#include "core/app_delegate.h"
#include "platform/bundle.h"
#include "update/downloads.h"

namespace tallowbay {

AppDelegate::AppDelegate(Platform platform_, BundleConstants constants_, QString bundle_,
                         std::unique_ptr<Downloads> downloads, QObject* parent)
    : AppDelegate(WithoutChannel{}, platform_, std::move(constants_), std::move(bundle_),
                  downloads.get(), parent) {
    downloads.release()->setParent(this);
    downloads_->setHelpers(bundle);
    downloads_->setClock(platform.clock);
}

AppDelegate::AppDelegate(Platform platform_, BundleConstants constants_, QString bundle_,
                         QObject* parent)
    : AppDelegate(platform_, constants_, std::move(bundle_),
                  std::make_unique<Downloads>(constants_), parent) {}

} // namespace tallowbay
