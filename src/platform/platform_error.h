#pragma once

#include <QString>

#include <stdexcept>
#include <string>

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

// The file system cannot exchange two entries in one step (NFS, SMB, vfat, many FUSE file
// systems); nothing was changed. Callers that can do without the atomic step tell it apart
// from every other refusal by this type.
class ExchangeUnsupported : public PlatformError {
public:
    using PlatformError::PlatformError;
};

// "<what> <path>: <the system's text for error>".
std::string systemErrorMessage(const QString& what, const QString& path, int error);

// Throws PlatformError with systemErrorMessage.
[[noreturn]] void throwSystemError(const QString& what, const QString& path, int error);

} // namespace tallowbay
