#pragma once

#include <QStringList>

namespace tallowbay {

// The updater mode ("--apply-update"): returns the process's exit status.
int applyUpdates(const QStringList& arguments);

} // namespace tallowbay
