#include "platform/platform_error.h"

#include <cstring>

namespace tallowbay {

void throwSystemError(const QString& what, const QString& path, int error) {
    throw PlatformError((what + QStringLiteral(" ") + path + QStringLiteral(": ") +
                         QString::fromLocal8Bit(std::strerror(error)))
                            .toStdString());
}

} // namespace tallowbay
