#pragma once

#include "pairing/pairing_rules.h"

#include <QJsonObject>
#include <QString>

// Writing the service configuration files so that a failure changes nothing: every failure
// message of pairing and of the import tells the user that the existing configuration is kept.
namespace tallowbay {

// Keeps the file at a path as it is now, so that it can be put back after the path was
// written: a second hard link to the same file (any file, a symbolic link included), so the
// old bytes, owner and permissions come back exactly, with one rename. A path where nothing
// lies is put back by removing what was written there; a directory there is never replaced by
// a file write, so there is nothing to put back. A file that cannot be linked (another user's
// file where the kernel protects hard links, a file system without them) is not kept: the
// write then is a plain atomic replacement, and restore() leaves whatever is at the path.
class RestorePoint {
public:
    // Throws PlatformError when the path cannot be looked at.
    explicit RestorePoint(QString path);
    // Removes the kept link, unless restore() moved it back into place.
    ~RestorePoint();
    RestorePoint(const RestorePoint&) = delete;
    RestorePoint& operator=(const RestorePoint&) = delete;

    // Puts the path back as it was when this object was made; errors are ignored.
    void restore() noexcept;
    // Whether restore() can undo a successful write of the path (false for a file not kept).
    bool canPutBack() const { return was_ != Was::unkept; }

private:
    enum class Was { absent, file, directory, unkept };

    QString path_;
    QString kept_;
    Was was_ = Was::absent;
};

// Writes both service configuration files of a pairing into configRoot: voice-worker.json
// merged, then metrics.json replaced (metrics.json first when only voice-worker.json cannot
// be kept). When either write fails, both files are put back as they were and the error is
// thrown on; only when neither file can be kept may the first one written stay new. Throws
// UpdateError::unavailable, writing nothing, when either file would be larger than readJSON
// reads.
void writePairedConfiguration(const QString& configRoot, const QString& origin,
                              const PairingTokens& tokens);

// Replaces the file at path by object with atomicJSON. On failure the file is as it was
// (atomicJSON can fail after its rename, when setting the permissions) and the error is thrown
// on.
void replaceConfiguration(const QJsonObject& object, const QString& path);

} // namespace tallowbay
