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
                    QFile::encodeName(second).constData(), RENAME_EXCHANGE) != 0)
        throwSystemError(QStringLiteral("cannot exchange %1 with").arg(first), second, errno);
}

} // namespace tallowbay
