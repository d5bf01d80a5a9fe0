#pragma once

#include <QString>
#include <QStringList>

namespace tallowbay {

// What the platform offers for checking and unpacking a downloaded release.

// A program to run with fixed arguments.
struct ProgramCall {
    QString program;
    QStringList arguments;
};

// The platform's unpacker for a release archive into an existing folder: bsdtar on Linux
// (it refuses absolute paths and ".." itself), ditto on macOS.
ProgramCall unpackCommand(const QString& archive, const QString& folder);

// The platform's check of a bundle's code signature. Linux has no signed code: the check is
// structural and strict (the executable is a regular executable file, Info.plist is
// readable, no symbolic link resolves outside the bundle, nothing is writable by others and
// nothing is a device, FIFO or socket). Integrity itself comes from the signed digest.
bool bundleSignatureIsValid(const QString& bundle);

// The running system's major version as the update channel compares it; Linux has no
// counterpart of the channel's minimum, so it reports the largest value.
qint64 operatingSystemMajorVersion();

} // namespace tallowbay
