#pragma once

#include <QString>
#include <QtGlobal>

// Where the agent's and the updater's diagnostics go: standard error, and "Tallowbay.log" in
// the support directory, beside the services' logs.
namespace tallowbay {

// support directory + "Tallowbay.log"
QString diagnosticLogPath();

enum class DiagnosticLogStart {
    cutFirst,   // the agent's launch: the log is cut by the services' rule before it is opened
    appendOnly, // the updater: writes beside an agent that may be starting, so it never cuts
};

// Installs the message handler that writes every message passing the logging filter to
// standard error and appends it to the file at path: one line per message (diagnosticLine),
// one write(2) on an O_APPEND descriptor, so that several processes can share the file. The
// file's folder is created (0700) and the file itself 0600 when missing; when it cannot be
// opened, messages go to standard error only. Returns the handler that was installed before.
QtMessageHandler installDiagnosticLog(const QString& path, DiagnosticLogStart start);

// Installs a handler that drops every message: for a mode whose output is fixed (the
// self-test prints its one line and nothing else). Returns the handler installed before.
QtMessageHandler silenceDiagnostics();

} // namespace tallowbay
