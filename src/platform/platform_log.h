#pragma once

#include <QLoggingCategory>
#include <QString>

namespace tallowbay {

// The platform layer's diagnostic category, "tallowbay.platform".
Q_DECLARE_LOGGING_CATEGORY(platformLog)

// The text of the exception now being handled, for a diagnostic line: what() of a
// std::exception, a fixed text for anything else. Call it only inside a catch block.
QString currentErrorText();

} // namespace tallowbay
