#pragma once

#include "core/release.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tallowbay {

// The update channel's manifest (latest.json): the release document's bytes in Base64 and the
// Base64 of an Ed25519 signature over exactly those bytes.
struct SignedManifest {
    QString payload;
    QString signature;
};

// The largest manifest accepted, in bytes; anything longer is refused before it is parsed.
inline constexpr qsizetype maximumManifestSize = 16383;

// The release document's size limits and the oldest macOS major version a release may require
// beyond: sizes run from 1 to maximumReleaseSize bytes, minimum_macos must exceed the value.
inline constexpr qint64 maximumReleaseSize = 179999999;
inline constexpr qint64 minimumMacosFloor = 12;

// Checks a downloaded manifest and returns the release it describes. Throws
// UpdateError(invalidManifest) when the manifest is too long, its Base64 texts or the key are
// not strict standard Base64, the signature does not verify (or cannot be checked at all, as
// ed25519Verify below says), or the release is unacceptable
// (bad version, size out of range, digest not 64 lower-case hex digits, URL other than the
// channel's archive address for that version, minimum_macos not above 12, a phase of other
// than 1 to 30 days). Throws PlatformError, with the decoder's message, when the manifest or
// the release is not the expected JSON (a "phased" member included: an object whose "since"
// is an RFC 3339 time in UTC and whose "days" is an integer), or the key is not 32 bytes long.
// A malformed phase refuses the whole manifest: installing such a release everywhere at once
// would defeat what its publisher asked for, and a corrected manifest goes through again.
// key: the Base64 update key; origin: the web console's origin, which the archive URL must use.
Release verifyManifest(const QByteArray& data, const QString& key, const QString& origin);

// The archive address of a release on the given origin: origin + "/updates/mac/Tallowbay-" +
// version + ".zip", the version text taken as it is.
QString releaseArchiveURL(const QString& origin, const QString& version);

// The address of release version's delta from the archive of version from, on origin: origin +
// "/updates/mac/Tallowbay-" + version + "-from-" + from + ".zst", both texts as they are.
QString releaseDeltaURL(const QString& origin, const QString& version, const QString& from);

// The usable entries of a release document's "deltas" member: each an object with the strings
// "from" (a version other than the release's own), "from_sha256" and "sha256" (64 lower-case
// hex digits) and the integer "size" (1 to maximumReleaseSize). Anything else in the member,
// or a member that is no array, is ignored: the release stays usable without its deltas.
QList<ReleaseDelta> decodeReleaseDeltas(const QJsonValue& member, const QString& version);

// Decoding of the two JSON documents; a document that is not the expected object throws
// PlatformError naming what is wrong.
SignedManifest decodeSignedManifest(const QByteArray& json);
Release decodeRelease(const QByteArray& json);

// RFC 8032 Ed25519 verification of signature over message with the raw 32-byte publicKey.
// Returns false for a signature that does not verify, including one that is not 64 bytes
// long, and for a key that is no usable point (of small order, or not on the curve). The
// system's library for the check is loaded for this call and unloaded after it; when it cannot
// be loaded or initialised, nothing is verified: that is logged and the answer is false.
// Throws PlatformError when publicKey is not 32 bytes long.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message,
                   const QByteArray& signature);

} // namespace tallowbay
