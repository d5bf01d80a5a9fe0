#pragma once

#include <QString>
#include <QtGlobal>

#include <utility>

// Mounts that only the test sees: the calling thread moves into a private mount namespace,
// so a read-only bind mount or a scratch tmpfs can never leak to the rest of the system and
// vanishes with the test process at the latest. Each call returns an empty text on success,
// or why the system refused (to pass to QSKIP).
namespace tallowbay::test {

QString enterPrivateMountNamespace();
QString mountReadOnly(const QString& directory); // bind-mounts directory onto itself, read-only
// An empty tmpfs of at most sizeBytes (rounded up to whole pages): another file system, and
// one that a test can fill up.
QString mountScratch(const QString& directory, qint64 sizeBytes = 16 * 1024 * 1024);
// Changes the size limit of a tmpfs that mountScratch put on directory.
QString resizeScratch(const QString& directory, qint64 sizeBytes);
// Mirrors source onto directory through bindfs, a FUSE file system: another file system than
// source's, and one that refuses to exchange two entries atomically, as NFS, SMB and many
// sync clients do. Returns once the mount is in place.
QString mountBindfs(const QString& source, const QString& directory);
// Resizes the tmpfs that mountScratch put on directory so that what it holds now stays and
// freeBytes more fit, give or take the page the size is rounded up to: afterwards between
// freeBytes and freeBytes + one page are free.
QString leaveFree(const QString& directory, qint64 freeBytes);
// Bytes still free for an unprivileged writer on the file system of directory; -1 when the
// system cannot tell.
qint64 freeBytesAt(const QString& directory);
void unmount(const QString& directory); // errors ignored

// Undoes a mount when it leaves scope, so a temporary directory can be removed afterwards.
class ScopedMount {
public:
    explicit ScopedMount(QString directory) : directory_(std::move(directory)) {}
    ~ScopedMount() { unmount(directory_); }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    QString directory_;
};

} // namespace tallowbay::test
