#include "network/redirect_policy.h"

namespace tallowbay {

bool mayFollowRedirect(const QUrl& target, const QUrl& origin) {
    if (!target.isValid() || target.isEmpty())
        return false;
    if (target.scheme() != QLatin1String("https"))
        return false;
    if (target.host() != origin.host())
        return false;
    // QUrl reports -1 for "no port written", so this also tells 443 from none.
    return target.port() == origin.port();
}

} // namespace tallowbay
