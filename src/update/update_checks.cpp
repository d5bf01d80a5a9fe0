#include "core/app_delegate.h"

namespace tallowbay {

// The update check is not built yet. Until it is, a check does nothing at all: the update
// line keeps the text it shows ("更新：等待检查" at launch), so the menu never reports a
// check that did not happen.
void AppDelegate::checkNow() {}

} // namespace tallowbay
