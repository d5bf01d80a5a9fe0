/*
 * Records a detached launch instead of starting it, or throws with nothing recorded when
 * launchFails is set.
 */
#include "support/fake_process_control.h"

#include "platform/platform_error.h"

namespace tallowbay::test {

void FakeProcessControl::launchDetached(const QString& executable, const QStringList& arguments) {
    if (launchFails)
        throw PlatformError("launch refused");
    launches.append({executable, arguments});
}

} // namespace tallowbay::test
