#pragma once

#include <QString>

namespace tallowbay {

// What the platform offers for checking and unpacking a downloaded release.

// Unpacks the release zip at archive into the existing, empty folder: exactly the entries,
// names and kinds that readZipListing (platform/zip_listing.h) reads of it, in its order, zip
// and nothing else, never through a link, never more bytes for an entry than it declares.
// Files and folders get the stored permission bits less the umask; set-user-ID, set-group-ID
// and sticky bits, devices, FIFOs, hard links, absolute names, ".." and links that leave the
// folder are refused. Throws RefusedContent when the archive is refused or cannot be
// unpacked; what was written before stays for the caller to remove.
void unpackReleaseArchive(const QString& archive, const QString& folder);

// The bytes the release zip at archive unpacks to, as its listing declares them (the sum of
// the entries' uncompressed sizes; unpackReleaseArchive writes no more). Reads only the
// zip's structure. Throws RefusedContent for an archive that unpackReleaseArchive refuses
// to list.
qint64 declaredUnpackedBytes(const QString& archive);

// The platform's check of a bundle's code signature. Linux has no signed code: the check is
// structural and strict (the executable is a regular executable file, Info.plist is
// readable, no symbolic link resolves outside the bundle, nothing is writable by others and
// nothing is a device, FIFO or socket). Integrity itself comes from the signed digest.
bool bundleSignatureIsValid(const QString& bundle);

// The running system's major version as the update channel compares it; Linux has no
// counterpart of the channel's minimum, so it reports the largest value.
qint64 operatingSystemMajorVersion();

} // namespace tallowbay
