#pragma once

#include <QStringList>

namespace tallowbay {

// Updater mode with the real process operations and this bundle's identifier. Returns the
// process's exit status.
int runUpdater(const QStringList& arguments);

} // namespace tallowbay
