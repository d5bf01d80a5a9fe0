#pragma once

#include <QUrl>

namespace tallowbay {

// Whether the update channel follows a redirect to target: the scheme is exactly "https",
// the host equals the web console origin's host as text, and the port is the origin's port
// as written (no explicit port at all when the origin has none, not even 443).
bool mayFollowRedirect(const QUrl& target, const QUrl& origin);

} // namespace tallowbay
