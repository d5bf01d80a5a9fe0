/*
 * Maps the stored case to a string literal, so what() allocates nothing; the last return covers
 * values outside the enum.
 */
#include "shared/update_error.h"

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
    return "UpdateError";
}

} // namespace tallowbay
