#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The line format of the agent's diagnostic log, "Tallowbay.log" in the support directory, and
// the message handler that writes it; the agent, the updater and the fetch helper share both.
namespace tallowbay {

// The level's name in a diagnostic line: debug, info, warning, critical or fatal.
const char* diagnosticLevelName(QtMsgType type);

// One diagnostic line, newline included: the UTC time with milliseconds, the category, the
// level and the text, as in "2024-05-06T07:08:09.010Z tallowbay.update warning: text".
// Line breaks and other control characters of category or text are written as escapes
// (\n, \r, \t, \xNN), so that every message stays one line, whatever a peer's error said.
QByteArray diagnosticLine(const QDateTime& at, QtMsgType type, const char* category,
                          const QString& text);

// Installs the message handler that writes every message passing the logging filter to
// standard error and, when fd is not -1, to fd: one line per message (diagnosticLine), one
// write(2) each, so that several processes appending to one file (O_APPEND) never split a
// line. Takes fd over, and closes the descriptor an earlier call was given. Returns the
// handler that was installed before.
QtMessageHandler installDiagnosticWriter(int fd);

// Installs a handler that drops every message: for a mode whose output is fixed (the
// self-test prints its one line and nothing else). Returns the handler installed before.
QtMessageHandler silenceDiagnostics();

} // namespace tallowbay
