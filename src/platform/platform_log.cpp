#include "platform/platform_log.h"

#include <exception>

namespace tallowbay {

// Information and above by default, as the other categories of the program.
Q_LOGGING_CATEGORY(platformLog, "tallowbay.platform", QtInfoMsg)

QString currentErrorText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("an error of unknown kind");
    }
}

} // namespace tallowbay
