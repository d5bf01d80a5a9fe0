#include "platform/file_exchange.h"

#include "platform/platform_error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace tallowbay {

void exchangeItems(const QString& first, const QString& second) {
    // renameat2 with RENAME_EXCHANGE (Linux 3.15; ext4, xfs, btrfs, tmpfs and others); the
    // macOS counterpart is renamex_np with RENAME_SWAP.
    if (::renameat2(AT_FDCWD, QFile::encodeName(first).constData(), AT_FDCWD,
                    QFile::encodeName(second).constData(), RENAME_EXCHANGE) == 0)
        return;
    const int error = errno;
    const QString what = QStringLiteral("cannot exchange %1 with").arg(first);
    // NFS, SMB, vfat and FUSE file systems (sshfs, bindfs, sync clients) refuse the flag with
    // EINVAL; others say the operation is not supported (ENOTSUP, the same value).
    if (error == EINVAL || error == EOPNOTSUPP)
        throw ExchangeUnsupported(systemErrorMessage(what, second, error));
    throwSystemError(what, second, error);
}

} // namespace tallowbay
