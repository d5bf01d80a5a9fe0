#include "update/staging.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/launch_environment.h"
#include "core/paths.h"
#include "core/run_program.h"
#include "core/state_files.h"
#include "platform/bundle.h"
#include "platform/file_system.h"
#include "platform/release_tools.h"
#include "update/disk_room.h"
#include "update/running_archive.h"
#include "update/unpacking.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace tallowbay {
namespace {

// A new folder named by a fresh UUID, exactly 0700.
QString createStagingFolder(const QString& stagingArea) {
    makeDirectories(stagingArea);
    const QString folder =
        joinPath(stagingArea, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0)
        throwSystemError(QStringLiteral("cannot create directory"), folder, errno);
    if (::chmod(name.constData(), 0700) != 0) {
        const int error = errno;
        ::rmdir(name.constData());
        throwSystemError(QStringLiteral("cannot set permissions of"), folder, error);
    }
    return folder;
}

void checkStagedBundle(const Release& release, const QString& bundle, const QString& identifier,
                       const StagingDeadlines& deadlines) {
    const auto info = readBundle(bundle);
    if (!info || info->identifier != identifier ||
        info->shortVersion.typeId() != QMetaType::QString ||
        info->shortVersion.toString() != release.version)
        throw UpdateError(UpdateError::invalidApp);
    if (!bundleSignatureIsValid(bundle))
        throw UpdateError(UpdateError::invalidApp);
    run(joinPath(bundle, QStringLiteral("Contents/MacOS/Tallowbay")),
        {QStringLiteral("--self-test")}, std::nullopt, deadlines.selfTest);
}

} // namespace

QString stageDownloadedArchive(const Release& release, const QString& download,
                               const QString& stagingArea, const QString& resources,
                               const QString& identifier, const QString& unpackHelper,
                               const StagingDeadlines& deadlines) {
    const QString folder = createStagingFolder(stagingArea);
    // The step under way, for the log: the error itself does not tell which program refused.
    const char* step = "moving the download";
    try {
        const QString archive = joinPath(folder, QStringLiteral("release.zip"));
        if (std::rename(QFile::encodeName(download).constData(),
                        QFile::encodeName(archive).constData()) != 0)
            throwSystemError(QStringLiteral("cannot move the download to"), archive, errno);

        step = "checking the archive";
        run(pythonURL(resources), {archiveCheckScriptPath(resources), archive},
            pythonEnv(resources), deadlines.validator);
        step = "unpacking the archive";
        // Before anything is written: what the listing declares must fit beside the archive.
        requireRoom(folder, declaredUnpackedBytes(unpackHelper, archive, deadlines.unpack),
                    QStringLiteral("unpacking ") + release.version);
        unpackReleaseArchive(unpackHelper, archive, folder, deadlines.unpack);

        const QString bundle = joinPath(folder, QStringLiteral("Tallowbay.app"));
        step = "checking the bundle and running its self-test";
        checkStagedBundle(release, bundle, identifier, deadlines);
        step = "removing the archive";

        // The archive stays, as the reference of the deltas that lead from this version; one
        // that cannot be kept goes, as it always did.
        if (!keepRunningArchive(stagingArea, release, archive) && !QFile::remove(archive))
            throw PlatformError(("cannot remove " + archive).toStdString());
        return bundle;
    } catch (...) {
        // The caller logs the error; this says where it came from.
        qCInfo(updateLog) << "staging" << release.version << "stopped while" << step;
        removeQuietly(folder); // the staging failure is what the caller hears about
        throw;
    }
}

} // namespace tallowbay
