#pragma once

#include <QStringList>

namespace tallowbay {

enum class RunMode { updater, selfTest, agent };

// Chooses the run mode from the whole argument list (program path included): an exact
// "--apply-update" anywhere makes the updater, else an exact "--self-test" the self-test,
// else the agent.
RunMode runMode(const QStringList& arguments);

} // namespace tallowbay
