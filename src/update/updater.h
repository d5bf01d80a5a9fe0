#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tallowbay {

class ProcessControl;

// What the updater needs of its surroundings: process operations and the application's own
// bundle identifier. File locations come from core/paths.h (they follow HOME).
struct UpdaterSetup {
    ProcessControl& processes;
    QString identifier;
};

// An accepted updater command line.
struct UpdateRequest {
    QString staged;  // the staged bundle, standardised
    QString target;  // the installed bundle to replace, standardised
    qint32 pid = 0;  // the agent that hands over
    QString nonce;   // echoed by the new agent's ready receipt
    QString version; // CFBundleShortVersionString of the staged bundle
};

// A 32-bit signed decimal: optional "+" or "-", digits only, within range.
std::optional<qint32> parseProcessId(const QString& text);

// An absolute path with "." and ".." resolved; symbolic links are left alone.
QString standardisedPath(const QString& path);

// Checks the whole command line (program path first, then "--apply-update", staged bundle,
// installed bundle, process id, nonce) and the staged bundle. Throws UpdateError::invalidApp;
// touches no file.
UpdateRequest validateRequest(const QStringList& arguments, const QString& identifier);

// Waits up to 60 one-second rounds for pid to stop answering and, in the same rounds, for the
// lock on lockPath, which another updater may still hold. Throws UpdateError::unavailable when
// pid still answers afterwards; otherwise returns whether this process holds the lock now.
bool waitForExit(ProcessControl& processes, qint64 pid, const QString& lockPath);

// Writes update-attempt.json with the request's nonce, version and target.
void writeHandOverReceipt(const UpdateRequest& request);

// Records version in update-blocked.json, so that update checks skip it. A clean-up step of a
// failed hand-over: an empty version or a failed write is ignored (a later check may then
// stage the same version again, and its own probation decides once more).
void recordBlockedVersion(const QString& version) noexcept;

// The probation of a swapped-in bundle (whose hand-over receipt is written): opens the bundle
// and waits up to 120 one-second rounds for a ready receipt carrying the nonce. On failure it asks
// the services to drain, force-terminates every running copy (never this process) and pauses
// 2 seconds before it throws.
void activateInstalled(const UpdaterSetup& setup, const UpdateRequest& request);

// The updater mode ("--apply-update"): validates, takes the update watch lock (or goes on
// without it when another process keeps it past the wait) and waits for the agent to end, puts
// back a bundle after a swap of the target cut short (only while it holds the lock), writes the
// hand-over receipt, swaps the bundles and runs the probation. Returns the exit status: 0 once
// the new version confirmed, 1 for every failure (the old bundle is reopened when it exists and
// the command line was accepted). Only a version that was swapped in and failed its probation
// is recorded as blocked; a swap that never happened blocks nothing.
int applyUpdates(const QStringList& arguments, const UpdaterSetup& setup);

} // namespace tallowbay
