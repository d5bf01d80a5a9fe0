/*
 * Turns failures into text: an UpdateError answers with its case's name as a string literal, and a
 * system error code becomes a thrown PlatformError.
 */
#include "core/update_error.h"

#include <cstring>

namespace tallowbay {

const char* UpdateError::what() const noexcept {
    switch (value) {
    case invalidManifest:
        return "invalidManifest";
    case invalidDownload:
        return "invalidDownload";
    case invalidApp:
        return "invalidApp";
    case unavailable:
        return "unavailable";
    }
    // Reached only when value holds none of the four enumerators.
    return "UpdateError";
}

void throwSystemError(const QString& what, const QString& path, int error) {
    throw PlatformError((what + QStringLiteral(" ") + path + QStringLiteral(": ") +
                         QString::fromLocal8Bit(std::strerror(error)))
                            .toStdString());
}

} // namespace tallowbay
