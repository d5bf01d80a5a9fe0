/*
 * Formats one message as one log line. Category and text both pass through the same escaping, so
 * the only raw newline is the one appended at the end.
 */
#include "core/diagnostic_log.h"

namespace tallowbay {
namespace {

// Appends text with every control character (C0 and DEL) escaped.
void appendEscaped(QByteArray& line, const QByteArray& text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and taken for control
        // characters; as unsigned they pass unchanged.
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
            // Two digits are written even for small values: 0x1b gives \x1b, and 0x07 gives \x07.
            line.append("\\x");
            line.append(hex[byte >> 4]);
            line.append(hex[byte & 0xf]);
        }
    }
}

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
    // Converting to UTC first makes the ISO text end in "Z" whatever zone the caller's time is in.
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

} // namespace tallowbay
