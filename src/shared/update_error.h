#pragma once

#include <exception>

namespace tallowbay {

// The program's own error: four cases, no payload. Two errors are equal when their cases
// are. Every subsystem above the platform throws it for what it judges (a manifest, a
// download, an application, an unreachable peer); the platform's own failures pass on as
// PlatformError. The fetch helper judges with it too, and tells its verdict to the agent by
// the case's name (what()).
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

} // namespace tallowbay
