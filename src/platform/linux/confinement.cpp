// Confinement with no-new-privileges and Landlock: a ruleset that handles every kind of
// write to the file system, with at most one rule, beneath the one path that may be written.
#include "platform/confinement.h"

#include "platform/platform_error.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Newer than the system headers of some distributions; the kernel reports which it knows.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace tallowbay {
namespace {

constexpr __u64 fileWrites = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr __u64 folderWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                               LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                               LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// The Landlock ABI version the kernel offers; 0 when it offers none.
int landlockVersion() {
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
}

} // namespace

WriteConfinement confineWrites(const QString& writable) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throwSystemError(QStringLiteral("cannot bar new privileges for"),
                         QStringLiteral("this process"), errno);
    const int version = landlockVersion();
    if (version == 0)
        return WriteConfinement::unsupported;

    // Version 2 added moving between folders, version 3 truncation; both are writes.
    __u64 extra = 0;
    if (version >= 2)
        extra |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3)
        extra |= LANDLOCK_ACCESS_FS_TRUNCATE;
    const __u64 truncation = version >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0;

    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = folderWrites | extra;
    const UniqueFd ruleset(static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (!ruleset)
        throwSystemError(QStringLiteral("cannot create a Landlock ruleset for"), writable, errno);

    if (!writable.isEmpty()) {
        const QByteArray path = QFile::encodeName(writable);
        const UniqueFd target(::open(path.constData(), O_PATH | O_CLOEXEC));
        struct stat status {};
        if (!target || ::fstat(target.get(), &status) != 0)
            throwSystemError(QStringLiteral("cannot open for confinement"), writable, errno);
        landlock_path_beneath_attr beneath{};
        beneath.parent_fd = target.get();
        beneath.allowed_access =
            S_ISDIR(status.st_mode) ? folderWrites | extra : fileWrites | truncation;
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath,
                      0) != 0)
            throwSystemError(QStringLiteral("cannot allow writes beneath"), writable, errno);
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
        throwSystemError(QStringLiteral("cannot confine writes to"), writable, errno);
    return WriteConfinement::confined;
}

} // namespace tallowbay
