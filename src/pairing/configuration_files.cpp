#include "pairing/configuration_files.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/state_files.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// Attempts at a free name for the kept link; names are random, so a clash is a rare event.
constexpr int keepAttempts = 8;

[[noreturn]] void throwLookError(const QString& path, int error) {
    throw PlatformError(
        ("cannot look at " + path + ": " + QString::fromLocal8Bit(std::strerror(error)))
            .toStdString());
}

} // namespace

RestorePoint::RestorePoint(QString path) : path_(std::move(path)) {
    const QByteArray name = QFile::encodeName(path_);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            throwLookError(path_, errno);
        was_ = Was::absent;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        was_ = Was::directory;
        return;
    }
    // A hidden name beside the file: the same file system, so the link and the rename back
    // both work, and the folder is the configuration root (0700). The name carries this
    // process's id, so that the next write of the file removes the link when this process is
    // killed before it could.
    for (int attempt = 0; attempt < keepAttempts; ++attempt) {
        const QString candidate = workingFilePrefix(path_, "previous") +
                                  QString::number(QRandomGenerator::system()->generate64(), 16);
        // Flags 0: a symbolic link is linked itself, never the file it points to.
        if (::linkat(AT_FDCWD, name.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(),
                     0) == 0) {
            kept_ = candidate;
            was_ = Was::file;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    // No second link can be made: the kernel refuses links to a file of another user
    // (fs.protected_hardlinks, a file left by a run under sudo), the file system has no hard
    // links, or the file has too many. The write goes ahead as a plain atomic replacement, with
    // nothing to put back: the old file stays as it is unless the write itself succeeds.
    was_ = Was::unkept;
}

RestorePoint::~RestorePoint() {
    if (!kept_.isEmpty()) // gone already when restore() moved it back
        ::unlink(QFile::encodeName(kept_).constData());
}

void RestorePoint::restore() noexcept {
    switch (was_) {
    case Was::absent:
        // Only a file written in the meantime goes; unlink never removes a directory.
        ::unlink(QFile::encodeName(path_).constData());
        break;
    case Was::file:
        // When the path still is the kept file (it was never replaced), rename does nothing
        // and the kept name stays: the destructor removes it either way.
        if (::rename(QFile::encodeName(kept_).constData(), QFile::encodeName(path_).constData()) !=
            0)
            // The write's own failure is reported by the caller; this one leaves the new file
            // in place of the old.
            qCWarning(pairingLog) << "cannot put back the previous" << path_ << "-"
                                  << std::strerror(errno);
        break;
    case Was::directory:
    case Was::unkept:
        break;
    }
}

void writePairedConfiguration(const QString& configRoot, const QString& origin,
                              const PairingTokens& tokens) {
    const QString workerPath = configFilePath(configRoot, Service::worker);
    const QString metricsPath = configFilePath(configRoot, Service::metrics);
    const QJsonObject worker =
        pairedWorkerConfiguration(readJSON(workerPath), origin, tokens.workerToken);
    const QJsonObject metrics = pairedMetricsConfiguration(origin, tokens.writeToken);
    // A file larger than readJSON reads would read back as empty: refused before any write.
    if (serialiseJSON(worker).size() > stateFileReadCap ||
        serialiseJSON(metrics).size() > stateFileReadCap)
        throw UpdateError(UpdateError::unavailable);

    RestorePoint previousWorker(workerPath);
    RestorePoint previousMetrics(metricsPath);
    // A file that cannot be put back is written last, so that a failure of the other write
    // still leaves both as they were.
    const bool metricsFirst = !previousWorker.canPutBack() && previousMetrics.canPutBack();
    try {
        if (metricsFirst) {
            atomicJSON(metrics, metricsPath);
            atomicJSON(worker, workerPath);
        } else {
            atomicJSON(worker, workerPath);
            atomicJSON(metrics, metricsPath);
        }
    } catch (...) {
        previousMetrics.restore();
        previousWorker.restore();
        throw;
    }
}

void replaceConfiguration(const QJsonObject& object, const QString& path) {
    RestorePoint previous(path);
    try {
        atomicJSON(object, path);
    } catch (...) {
        previous.restore();
        throw;
    }
}

} // namespace tallowbay
