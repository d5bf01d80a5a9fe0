#pragma once

// How a drain ends, decided from the agent's state record alone: one pure function, so that
// the supervision step, a hand-over that could not start and a rollback with nothing to go
// back to all end a drain the same way.
namespace tallowbay {

// What of the state record decides the end of a drain.
struct DrainRecord {
    bool draining = false;            // a drain was requested and has not ended
    bool servicesLeft = false;        // a service process is still recorded
    bool terminating = false;         // a termination request was granted: the agent is leaving
    bool installing = false;          // the updater was started; the agent is on its way out
    bool rollbackWhenDrained = false; // this version failed its probation and goes back
    bool staged = false;              // an update is staged
    bool quitWhenDrained = false;
    bool settingsWhenDrained = false;
};

enum class DrainOutcome {
    none,     // no drain, one that still waits for a service, or a hand-over under way
    rollBack, // put the previous bundle back, open it and quit
    install,  // hand over to the updater
    quit,     // ask the application to terminate
    settings, // resume, and say in the settings window that the services reconnect
    resume,   // back to normal operation: the drain file goes and the services start again
};

// The one way a drain ends, first rule wins: nothing while the drain is not complete (not
// draining, or a service process is left) or the updater has been started; termination once
// a termination request was granted, since nothing may start any more then; then a rollback;
// then the hand-over of a staged update; then termination when quit was asked for; then
// resuming, with the settings window's reconnect note when settings were saved.
DrainOutcome drainOutcome(const DrainRecord& record);

} // namespace tallowbay
