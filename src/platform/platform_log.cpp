#include "platform/platform_log.h"

#include <exception>

namespace tallowbay {

Q_LOGGING_CATEGORY(platformLog, "tallowbay.platform")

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
