#pragma once

#include <QString>

// Listing and unpacking a release zip: the hostile bytes of a download, read only by the
// bundle's unpack helper (app/unpack_main.cpp), a short-lived process whose writes are
// confined to the one folder it unpacks to. Only that helper (and tests) link this code and
// libarchive; the agent asks the helper (update/unpacking.h).
namespace tallowbay {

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

} // namespace tallowbay
