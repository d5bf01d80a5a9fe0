/*
 * Chooses the log descriptor for the process and installs the message handler that writes to it.
 * The launch mode creates the folder, cuts the log and then opens it, while the updater's mode
 * makes one plain append open. Either way a failure is turned into text rather than thrown, so a
 * handler is installed on every path.
 */
#include "core/diagnostic_sink.h"

#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "platform/file_system.h"
#include "platform/regular_file.h"
#include "shared/diagnostic_log.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tallowbay {

QString diagnosticLogPath() {
    return joinPath(supportDirectory(), QStringLiteral("Tallowbay.log"));
}

QtMessageHandler installDiagnosticLog(const QString& path, DiagnosticLogStart start) {
    int fd = -1;
    QString failure;
    try {
        if (start == DiagnosticLogStart::cutFirst) {
            makeDirectories(QFileInfo(path).absolutePath());
            cutLog(path);
            fd = openLog(path).release();
        } else {
            fd =
                openRegularFile(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND).release();
        }
        // ENOENT while appending is the expected case of no log yet, so it stays silent.
        if (fd < 0 && !(start == DiagnosticLogStart::appendToExisting && errno == ENOENT))
            failure = QString::fromLocal8Bit(std::strerror(errno));
    } catch (...) {
        failure = currentErrorText();
    }
    // Installed before the warning below, so that the warning already passes through the new
    // handler.
    const QtMessageHandler before = installDiagnosticWriter(fd);
    // Said once, on standard error: the agent runs on without its file.
    if (!failure.isEmpty())
        qCWarning(coreLog) << "cannot open the diagnostic log" << path << "-" << failure;
    return before;
}

} // namespace tallowbay
