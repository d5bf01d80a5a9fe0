#pragma once

#include "shared/diagnostic_log.h"

#include <QString>
#include <QtGlobal>

// Where the agent's and the updater's diagnostics go: standard error, and "Tallowbay.log" in
// the support directory, beside the services' logs.
namespace tallowbay {

// support directory + "Tallowbay.log"
QString diagnosticLogPath();

enum class DiagnosticLogStart {
    cutFirst, // the agent's launch: the log is cut by the services' rule before it is opened
    // The updater: appends to the agent's log only when it is there (it never creates the
    // log or its folder), and never cuts it, as an agent may be writing beside it.
    appendToExisting,
};

// Installs the message handler that writes every message passing the logging filter to
// standard error and appends it to the file at path: one line per message (diagnosticLine),
// one write(2) on an O_APPEND descriptor, so that several processes can share the file. The
// file's folder is created (0700) and the file itself 0600 when missing; when it cannot be
// opened (or, appending to an existing one, is not there), messages go to standard error
// only. Returns the handler that was installed before.
QtMessageHandler installDiagnosticLog(const QString& path, DiagnosticLogStart start);

} // namespace tallowbay
