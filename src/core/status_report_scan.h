#pragma once

#include "core/status_text.h"

#include <QByteArrayView>

#include <optional>

namespace tallowbay {

// What the status line reads of a status file's bytes, taken from them without building a
// JSON object: the services write a flat object of plain values many times a minute, and
// the supervisor reads each file on every tick. Only the plain shape is read here: one JSON
// object of ASCII text whose values are numbers in JSON's strict form, strings without
// escapes, true, false or null, with "at" and "busy" each at most once. Anything else (nested
// values, escapes, other bytes, a malformed file, a repeated key) gives nullopt, and the
// caller parses the bytes in full; where a report is given, it equals what statusReportOf
// makes of the parsed object.
std::optional<StatusReport> scanStatusReport(QByteArrayView bytes);

} // namespace tallowbay
