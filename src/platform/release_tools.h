#pragma once

#include <QString>

namespace tallowbay {

// What the platform offers for checking a staged release. Unpacking it is the unpack helper's
// work (platform/zip_unpacker.h); the agent never reads the archive's bytes itself.

// The platform's check of a bundle's code signature. Linux has no signed code: the check is
// structural and strict (the executable is a regular executable file, Info.plist is
// readable, no symbolic link resolves outside the bundle, nothing is writable by others and
// nothing is a device, FIFO or socket). Integrity itself comes from the signed digest.
bool bundleSignatureIsValid(const QString& bundle);

// The running system's major version as the update channel compares it; Linux has no
// counterpart of the channel's minimum, so it reports the largest value.
qint64 operatingSystemMajorVersion();

} // namespace tallowbay
