#include "shared/diagnostic_log.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace tallowbay {
namespace {

// Appends text with every control character (C0 and DEL) escaped.
void appendEscaped(QByteArray& line, const QByteArray& text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            line.append(c);
            continue;
        }
        switch (c) {
        case '\n':
            line.append("\\n");
            break;
        case '\r':
            line.append("\\r");
            break;
        case '\t':
            line.append("\\t");
            break;
        default:
            line.append("\\x");
            line.append(hex[byte >> 4]);
            line.append(hex[byte & 0xf]);
        }
    }
}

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

const char* diagnosticLevelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "unknown";
}

QByteArray diagnosticLine(const QDateTime& at, QtMsgType type, const char* category,
                          const QString& text) {
    QByteArray line = at.toUTC().toString(Qt::ISODateWithMs).toLatin1();
    line.append(' ');
    appendEscaped(line, QByteArray(category ? category : "default"));
    line.append(' ');
    line.append(diagnosticLevelName(type));
    line.append(": ");
    appendEscaped(line, text.toUtf8());
    line.append('\n');
    return line;
}

QtMessageHandler installDiagnosticWriter(int fd) {
    const int previous = logDescriptor.exchange(fd);
    if (previous >= 0)
        (void)::close(previous);
    return qInstallMessageHandler(writeDiagnostic);
}

QtMessageHandler silenceDiagnostics() {
    return qInstallMessageHandler(dropDiagnostic);
}

} // namespace tallowbay
