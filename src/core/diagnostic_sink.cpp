#include "core/diagnostic_sink.h"

#include "core/diagnostic_log.h"
#include "core/diagnostics.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "platform/file_system.h"
#include "platform/regular_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tallowbay {
namespace {

// The open log; -1 while there is none. Set before the handler is installed and replaced
// only by a later installation, so a message on any thread sees a valid descriptor.
std::atomic<int> logDescriptor{-1};

// One write per line: on an O_APPEND descriptor the line lands whole at the end, between the
// lines of other processes writing the same file. A short write is not continued, as that
// would split the line; a failed write is dropped (there is nowhere to report it).
void writeLine(int fd, const QByteArray& line) {
    while (::write(fd, line.constData(), static_cast<size_t>(line.size())) < 0 && errno == EINTR) {
    }
}

void writeDiagnostic(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const QByteArray line =
        diagnosticLine(QDateTime::currentDateTimeUtc(), type, context.category, text);
    writeLine(STDERR_FILENO, line);
    if (const int fd = logDescriptor.load(); fd >= 0)
        writeLine(fd, line);
}

void dropDiagnostic(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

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
        if (fd < 0 && !(start == DiagnosticLogStart::appendToExisting && errno == ENOENT))
            failure = QString::fromLocal8Bit(std::strerror(errno));
    } catch (...) {
        failure = currentErrorText();
    }
    const int previous = logDescriptor.exchange(fd);
    if (previous >= 0)
        (void)::close(previous);
    const QtMessageHandler before = qInstallMessageHandler(writeDiagnostic);
    // Said once, on standard error: the agent runs on without its file.
    if (!failure.isEmpty())
        qCWarning(coreLog) << "cannot open the diagnostic log" << path << "-" << failure;
    return before;
}

QtMessageHandler silenceDiagnostics() {
    return qInstallMessageHandler(dropDiagnostic);
}

} // namespace tallowbay
