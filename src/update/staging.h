#pragma once

#include "core/release.h"

#include <QString>

#include <chrono>

namespace tallowbay {

// How long each external program of staging may run before staging gives up on it.
struct StagingDeadlines {
    std::chrono::milliseconds validator{std::chrono::minutes(2)};
    // Each run of the unpack helper: the listing, then the unpacking.
    std::chrono::milliseconds unpack{std::chrono::minutes(2)};
    std::chrono::milliseconds selfTest{std::chrono::minutes(1)};
};

// The steps of staging after a download whose size and digest are right, run on a background
// thread: a new staging folder (staging area / UUID, 0700) receives the download as
// "release.zip" (moved there), which the archive check accepts and the unpack helper at
// unpackHelper (update/unpacking.h) unpacks, once the file system has room for what the
// zip's listing declares, as the helper reads it; the unpacked "Tallowbay.app" must carry
// identifier (the application's own) and the release's version, pass the platform's
// signature check and its own self-test; then "release.zip" becomes the kept archive of the
// staged version (or, when that fails, is removed) and the bundle's path is returned. Any
// failure after the folder exists removes the folder and passes the error on:
// UpdateError::invalidApp for a program that fails, an archive the unpack helper refuses (or
// a helper that fails) or a bundle that is wrong, UpdateError::unavailable for a program past
// its deadline or too little room, PlatformError for the file system.
QString stageDownloadedArchive(const Release& release, const QString& download,
                               const QString& stagingArea, const QString& resources,
                               const QString& identifier, const QString& unpackHelper,
                               const StagingDeadlines& deadlines);

} // namespace tallowbay
