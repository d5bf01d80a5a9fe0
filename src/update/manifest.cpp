#include "update/manifest.h"

#include "core/base64.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/version.h"
#include "platform/ed25519_library.h"
#include "update/phased_rollout.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <optional>
#include <string>

namespace tallowbay {

namespace {

constexpr qsizetype ed25519KeySize = Ed25519Library::publicKeySize;
constexpr qsizetype ed25519SignatureSize = Ed25519Library::signatureSize;

// What a JSON decoder reports: the document's name ("manifest" or "release") and the problem.
[[noreturn]] void decodingError(const char* document, const QString& problem) {
    throw PlatformError(std::string(document) + " decoding: " + problem.toStdString());
}

QJsonObject parseObject(const char* document, const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        decodingError(document,
                      QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!parsed.isObject())
        decodingError(document, QStringLiteral("the top level is not a JSON object"));
    return parsed.object();
}

QJsonValue member(const char* document, const QJsonObject& object, const char* name) {
    const auto found = object.constFind(QLatin1String(name));
    if (found == object.constEnd())
        decodingError(document,
                      QStringLiteral("member \"%1\" is missing").arg(QLatin1String(name)));
    return found.value();
}

QString stringMember(const char* document, const QJsonObject& object, const char* name) {
    const QJsonValue value = member(document, object, name);
    if (!value.isString())
        decodingError(document,
                      QStringLiteral("member \"%1\" is not a string").arg(QLatin1String(name)));
    return value.toString();
}

// An integer member is a JSON number with an integral value that fits in 64 bits. Qt keeps
// "1" as an integer and "1.0" or "1e3" as a double; both are accepted when the value is
// integral (1.0 reads as 1, 1e3 as 1000), as a decoder reading a number into an integer type
// does. 1.5, 1e19, strings, booleans and null are of the wrong type.
qint64 integerMember(const char* document, const QJsonObject& object, const char* name) {
    const QJsonValue value = member(document, object, name);
    // toInteger() answers its default for anything that is not such a number; two different
    // defaults tell that apart from a number that happens to equal one of them.
    const qint64 first = value.toInteger(0);
    if (!value.isDouble() || first != value.toInteger(1))
        decodingError(document,
                      QStringLiteral("member \"%1\" is not an integer").arg(QLatin1String(name)));
    return first;
}

bool isLowerCaseHexDigest(const QString& text) {
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// An integral JSON number that fits in 64 bits, as integerMember reads it; nothing otherwise.
std::optional<qint64> integerValue(const QJsonValue& value) {
    const qint64 first = value.toInteger(0);
    if (!value.isDouble() || first != value.toInteger(1))
        return std::nullopt;
    return first;
}

// The optional "phased" member: {"since": an RFC 3339 UTC time, "days": an integer}; members
// of other names are ignored, as in the release itself.
Phase decodePhase(const QJsonValue& value) {
    if (!value.isObject())
        decodingError("release", QStringLiteral("member \"phased\" is not an object"));
    const QJsonObject object = value.toObject();
    Phase phase;
    const std::optional<double> since =
        utcTimestamp(stringMember("release phase", object, "since"));
    if (!since)
        decodingError("release phase",
                      QStringLiteral("member \"since\" is not an RFC 3339 time in UTC"));
    phase.since = *since;
    phase.days = integerMember("release phase", object, "days");
    return phase;
}

bool acceptable(const Release& release, const QString& origin) {
    return versionNumbers(release.version) && release.size >= 1 &&
           release.size <= maximumReleaseSize && isLowerCaseHexDigest(release.sha256) &&
           release.url == releaseArchiveURL(origin, release.version) &&
           release.minimum_macos > minimumMacosFloor &&
           (!release.phased ||
            (release.phased->days >= 1 && release.phased->days <= maximumPhaseDays));
}

} // namespace

SignedManifest decodeSignedManifest(const QByteArray& json) {
    const QJsonObject object = parseObject("manifest", json);
    SignedManifest manifest;
    manifest.payload = stringMember("manifest", object, "payload");
    manifest.signature = stringMember("manifest", object, "signature");
    return manifest;
}

Release decodeRelease(const QByteArray& json) {
    const QJsonObject object = parseObject("release", json);
    Release release;
    release.version = stringMember("release", object, "version");
    release.url = stringMember("release", object, "url");
    release.sha256 = stringMember("release", object, "sha256");
    release.size = integerMember("release", object, "size");
    release.minimum_macos = integerMember("release", object, "minimum_macos");
    release.deltas = decodeReleaseDeltas(object.value(QLatin1String("deltas")), release.version);
    if (const auto phased = object.constFind(QLatin1String("phased")); phased != object.constEnd())
        release.phased = decodePhase(phased.value());
    return release;
}

QString releaseArchiveURL(const QString& origin, const QString& version) {
    return origin + QStringLiteral("/updates/mac/Tallowbay-") + version + QStringLiteral(".zip");
}

QString releaseDeltaURL(const QString& origin, const QString& version, const QString& from) {
    return origin + QStringLiteral("/updates/mac/Tallowbay-") + version + QStringLiteral("-from-") +
           from + QStringLiteral(".zst");
}

QList<ReleaseDelta> decodeReleaseDeltas(const QJsonValue& member, const QString& version) {
    QList<ReleaseDelta> deltas;
    if (!member.isArray())
        return deltas;
    for (const QJsonValue& entry : member.toArray()) {
        const QJsonObject object = entry.toObject();
        const QJsonValue from = object.value(QLatin1String("from"));
        const QJsonValue fromSha256 = object.value(QLatin1String("from_sha256"));
        const QJsonValue sha256 = object.value(QLatin1String("sha256"));
        const std::optional<qint64> size = integerValue(object.value(QLatin1String("size")));
        // The version becomes part of the delta's address: only a valid one, other than the
        // release's own, names a reference.
        if (!from.isString() || !versionNumbers(from.toString()) || from.toString() == version ||
            !fromSha256.isString() || !isLowerCaseHexDigest(fromSha256.toString()) ||
            !sha256.isString() || !isLowerCaseHexDigest(sha256.toString()) || !size || *size < 1 ||
            *size > maximumReleaseSize)
            continue;
        deltas.append({from.toString(), fromSha256.toString(), sha256.toString(), *size});
    }
    return deltas;
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message,
                   const QByteArray& signature) {
    if (publicKey.size() != ed25519KeySize)
        throw PlatformError("key construction: the key is " + std::to_string(publicKey.size()) +
                            " bytes, not 32");
    if (signature.size() != ed25519SignatureSize)
        return false;
    // The library is mapped for this check alone. Where it cannot be loaded nothing proves
    // the signature, so it counts as not verified: the manifest is refused like any other
    // whose signature does not hold, and the next check tries again.
    std::optional<Ed25519Library> library;
    try {
        library.emplace();
    } catch (const PlatformError& error) {
        qCWarning(updateLog) << "signature not verified:" << error.what();
        return false;
    }
    return library->verify(publicKey, message, signature);
}

Release verifyManifest(const QByteArray& data, const QString& key, const QString& origin) {
    if (data.size() > maximumManifestSize)
        throw UpdateError(UpdateError::invalidManifest);
    const SignedManifest manifest = decodeSignedManifest(data);
    const auto payload = decodeBase64Strict(manifest.payload);
    if (!payload)
        throw UpdateError(UpdateError::invalidManifest);
    const auto signature = decodeBase64Strict(manifest.signature);
    if (!signature)
        throw UpdateError(UpdateError::invalidManifest);
    const auto keyBytes = decodeBase64Strict(key);
    if (!keyBytes)
        throw UpdateError(UpdateError::invalidManifest);
    // The key is built before the signature is looked at, so a bad key is reported as such
    // even when the signature is malformed too.
    if (!ed25519Verify(*keyBytes, *payload, *signature))
        throw UpdateError(UpdateError::invalidManifest);
    const Release release = decodeRelease(*payload);
    if (!acceptable(release, origin))
        throw UpdateError(UpdateError::invalidManifest);
    return release;
}

} // namespace tallowbay
