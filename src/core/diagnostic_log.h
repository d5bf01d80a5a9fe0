#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The line format of the agent's diagnostic log, "Tallowbay.log" in the support directory.
namespace tallowbay {

// The level's name in a diagnostic line: debug, info, warning, critical or fatal.
const char* diagnosticLevelName(QtMsgType type);

// One diagnostic line, newline included: the UTC time with milliseconds, the category, the
// level and the text, as in "2024-05-06T07:08:09.010Z tallowbay.update warning: text".
// Line breaks and other control characters of category or text are written as escapes
// (\n, \r, \t, \xNN), so that every message stays one line, whatever a peer's error said.
QByteArray diagnosticLine(const QDateTime& at, QtMsgType type, const char* category,
                          const QString& text);

} // namespace tallowbay
