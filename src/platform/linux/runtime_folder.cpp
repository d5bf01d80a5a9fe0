#include "platform/linux/runtime_folder.h"

#include "platform/platform_error.h"
#include "platform/platform_log.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowbay {
namespace {

constexpr mode_t privateMode = 0700;

} // namespace

void makePrivateFolder(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // Created 0700 from the start, so there is no moment in which others could enter it. One
    // that is there already may have been made by anyone: it is judged below like any other.
    if (::mkdir(name.constData(), privateMode) != 0 && errno != EEXIST)
        throwSystemError(QStringLiteral("cannot create"), path, errno);
    UniqueFd fd;
    do {
        fd.reset(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) {
        // O_NOFOLLOW with O_DIRECTORY refuses a link (even to a folder) and a file alike.
        if (errno == ENOTDIR || errno == ELOOP)
            throw PlatformError(
                (path + QStringLiteral(" is not a folder but a link or a file")).toStdString());
        throwSystemError(QStringLiteral("cannot open"), path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throwSystemError(QStringLiteral("cannot examine"), path, errno);
    if (st.st_uid != ::getuid())
        throw PlatformError((path + QStringLiteral(" belongs to user id ") +
                             QString::number(st.st_uid) + QStringLiteral(", not to this user"))
                                .toStdString());
    // Ours, but with another mode (changed by hand, say): set on the descriptor, which is the
    // folder just checked.
    if ((st.st_mode & 07777) != privateMode && ::fchmod(fd.get(), privateMode) != 0)
        throwSystemError(QStringLiteral("cannot make private"), path, errno);
}

std::optional<QString> userRuntimeFolder(const QString& bundleIdentifier) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime.isEmpty() && ::stat(QFile::encodeName(runtime).constData(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
        return runtime;
    // No session runtime directory (a bare su, cron, ssh without a login manager): a folder of
    // our own in the shared temporary directory, named after the user, since every file put
    // straight into that directory could be made first, or taken over, by another user.
    const QString folder =
        QDir(QDir::tempPath())
            .filePath(bundleIdentifier + QLatin1Char('-') + QString::number(::getuid()));
    try {
        makePrivateFolder(folder);
    } catch (const std::exception& error) {
        qCWarning(platformLog).noquote()
            << "no private runtime folder:" << error.what()
            << "- no single-instance lock and no activation socket; running copies are found in "
               "the process list";
        return std::nullopt;
    }
    return folder;
}

} // namespace tallowbay
