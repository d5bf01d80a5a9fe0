#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace tallowbay {

// The program's own error: four cases, no payload. Two errors are equal when their cases are.
class UpdateError : public std::exception {
public:
    enum Case { invalidManifest, invalidDownload, invalidApp, unavailable };

    UpdateError(Case c) noexcept : value(c) {}
    const char* what() const noexcept override;
    friend bool operator==(const UpdateError& a, const UpdateError& b) noexcept {
        return a.value == b.value;
    }

    Case value;
};

// An error of the operating system or of a library (file system, process launch, JSON
// serialisation, key construction), passed on with the platform's own message.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PlatformError as "<what> <path>: <the system's text for error>".
[[noreturn]] void throwSystemError(const QString& what, const QString& path, int error);

} // namespace tallowbay
