#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tallowbay {

// Operating-system process operations used by the hand-over, the updater and the
// single-instance check.
class ProcessControl {
public:
    // The outcome of claiming the single running copy's place.
    enum class InstanceClaim {
        claimed,       // this process holds the place until it ends
        heldElsewhere, // another running copy holds it
        unavailable,   // the claim cannot be made here; only the list of copies can tell
    };

    virtual ~ProcessControl() = default;

    virtual qint64 ownPid() const = 0;
    // Liveness probe by signal 0: true while a process with this id answers.
    virtual bool isAlive(qint64 pid) const = 0;
    // Process ids of the running copies of the application with this bundle identifier.
    virtual QList<qint64> runningCopies(const QString& bundleIdentifier) const = 0;
    // Makes this process the one running copy of the application with this bundle identifier
    // for the user, atomically: of copies started at the same instant exactly one gets it. The
    // place is released when the process ends, however it ends.
    virtual InstanceClaim claimInstance(const QString& bundleIdentifier) = 0;
    // Gives up the claim of claimInstance (if held), so that a copy started next can claim
    // it while this process is still on its way out.
    virtual void releaseInstance() = 0;
    // Takes an exclusive lock on the file at lockPath (created 0600 when missing) and keeps
    // it until this process ends, however it ends; never waits: false while another process
    // holds it. No child inherits it. Throws PlatformError when the file cannot be opened or
    // locked for another reason.
    virtual bool tryHoldLock(const QString& lockPath) = 0;
    // Whether another process holds the lock of tryHoldLock on the file at lockPath now. A
    // missing or unusable file counts as not held.
    virtual bool lockHeld(const QString& lockPath) const = 0;
    // Process ids of this user's processes (other than this one) whose command line ends
    // with argumentsTail and whose initial environment holds environmentEntry ("NAME=value")
    // exactly.
    virtual QList<qint64> processesMatching(const QStringList& argumentsTail,
                                            const QString& environmentEntry) const = 0;
    // Ends a process at once (SIGKILL on Linux).
    virtual void forceTerminate(qint64 pid) = 0;
    // Starts a program detached from this process, in a session of its own, output to the
    // null device; this process keeps no child behind (no zombie answers a liveness probe).
    // Throws PlatformError when it cannot be launched.
    virtual void launchDetached(const QString& executable, const QStringList& arguments) = 0;
    // Starts the application bundle at bundlePath: its Contents/MacOS/<CFBundleExecutable>,
    // detached as launchDetached does, without arguments. Throws RefusedContent
    // when the path holds no usable bundle, PlatformError when the executable cannot start.
    virtual void openApplication(const QString& bundlePath) = 0;
    // Blocking pause of the calling thread (the updater's waits).
    virtual void sleep(double seconds) = 0;
};

} // namespace tallowbay
