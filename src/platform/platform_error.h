#pragma once

#include <QString>

#include <stdexcept>

namespace tallowbay {

// An error of the operating system or of a library (file system, process launch, JSON
// serialisation, key construction), passed on with the platform's own message.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform refused what it was given to open or unpack: a bundle that will not open, a
// release archive that does not unpack as it was listed. Callers above the platform turn it
// into their own verdict on the content (an unusable application).
class RefusedContent : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// Throws PlatformError as "<what> <path>: <the system's text for error>".
[[noreturn]] void throwSystemError(const QString& what, const QString& path, int error);

} // namespace tallowbay
