#pragma once

#include "support/child_reaper.h"
#include "support/fixture_bundles.h"
#include "support/temp_home.h"

#include <QString>
#include <QStringList>

// A whole hand-over with real processes in a temporary HOME: an installed bundle and a staged
// one (both running the stand-in executable of tests/fixtures), the updater copied out of the
// built bundle as the agent does, and an old agent started from the installed bundle.
namespace tallowbay::test {

class HandOverScenario {
public:
    // probationApp: the stand-in executable; behaviours as in tests/fixtures/probation_app.cpp.
    HandOverScenario(const QString& probationApp, const QString& oldBehaviour,
                     const QString& newBehaviour);
    ~HandOverScenario(); // force-ends every stand-in still running and reaps it

    // Opens the installed bundle as the old agent; its pid once it runs, else 0.
    qint64 startOldAgent();
    // Runs the updater copy with "--apply-update", staged, target, pid and nonce.
    ReapingRun runUpdater(qint64 oldAgentPid, int timeoutMs);

    TempHome home;
    QString target;   // HOME/Applications/Tallowbay.app (version 2.4.4)
    QString previous; // beside it: .Tallowbay-previous.app
    QString staged;   // in the staging area (version 2.4.5)
    QString updater;  // support directory / Tallowbay-Updater
    QString nonce;    // upper-case UUID text
};

// The behaviour file of a fixture bundle ("" when it is not there).
QString behaviourOf(const QString& bundle);

} // namespace tallowbay::test
