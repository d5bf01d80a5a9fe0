/*
 * Joins the action, the path and the system's text, decoded from the locale's encoding, into the
 * UTF-8 message that PlatformError carries.
 */
#include "platform/platform_error.h"

#include <cstring>

namespace tallowbay {

std::string systemErrorMessage(const QString& what, const QString& path, int error) {
    return (what + QStringLiteral(" ") + path + QStringLiteral(": ") +
            QString::fromLocal8Bit(std::strerror(error)))
        .toStdString();
}

void throwSystemError(const QString& what, const QString& path, int error) {
    throw PlatformError(systemErrorMessage(what, path, error));
}

} // namespace tallowbay
