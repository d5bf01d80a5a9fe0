// The update manifest's checks, with manifests signed here by OpenSSL: a fixed test key for
// the tables, the development key for the build's default key and origin, and the Ed25519
// test vectors of RFC 8032 section 7.1 for the verification itself.
#include "app/built_constants.h"
#include "core/errors.h"
#include "update/manifest.h"
#include "update/phased_rollout.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace tallowbay;

namespace {

// What verify() makes of a return or an exception. No table row expects otherUpdateError; it
// exists so that an UpdateError of the wrong kind fails a row instead of passing as
// invalidManifest.
enum class Outcome { accepted, invalidManifest, platformError, otherUpdateError };

// An Ed25519 private key of the test and the Base64 of its public key.
class SigningKey {
public:
    // The seed must be 32 bytes; with another length OpenSSL returns null and the constructor
    // aborts. Ed25519 signatures are deterministic, so a fixed seed gives the same signed
    // manifests in every run.
    static SigningKey fromSeed(const QByteArray& seed) {
        return SigningKey(EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.constData()),
            static_cast<size_t>(seed.size())));
    }
    static SigningKey fromPemFile(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(path));
        const QByteArray pem = file.readAll();
        // The BIO reads straight from pem's buffer without copying it. pem is declared first and
        // therefore outlives it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
        return SigningKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }

    QByteArray sign(const QByteArray& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        size_t length = static_cast<size_t>(signature.size());
        // The digest argument is null because Ed25519 does its own hashing; naming a digest would
        // make the initialisation fail. The algorithm also has no incremental form here, so the
        // whole message goes through one EVP_DigestSign call. length goes in as the buffer's size
        // and comes back as the size written.
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(message.constData()),
                           static_cast<size_t>(message.size())) != 1 ||
            length != 64)
            qFatal("Ed25519 signing failed");
        return signature;
    }

    QString publicKey; // Base64

private:
    // Takes ownership of pkey. A null pointer from a failed factory call is caught here by the
    // first test, so the factories don't check it themselves. The public key is derived from the
    // private one, so the two always belong together.
    explicit SigningKey(EVP_PKEY* pkey) : key(pkey, &EVP_PKEY_free) {
        unsigned char raw[32];
        size_t length = sizeof raw;
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != 32)
            qFatal("cannot make an Ed25519 test key");
        publicKey =
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
    }

    // Shared so that copies of a SigningKey use one EVP_PKEY, which is freed with the last of
    // them.
    std::shared_ptr<EVP_PKEY> key;
};

// The origin that verify() demands. It includes a port, so that a URL which leaves the port out
// can be told apart.
const QString origin = QStringLiteral("https://console.example.test:9443");

// Builds the single URL that the checks accept for a version on the test origin.
QString archiveURL(const QString& version) {
    return origin + QStringLiteral("/updates/mac/Tallowbay-") + version + QStringLiteral(".zip");
}

// A release that passes every check, from which the rows depart in one point at a time. The URL
// follows the version argument, so release("2.5") breaks only the version rule; changing the
// version through with() would leave the old URL behind.
QJsonObject release(const QString& version = QStringLiteral("2.5.0")) {
    return {{"version", version},
            {"url", archiveURL(version)},
            {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
            {"size", 52428800},
            {"minimum_macos", 13}};
}

// Works on its own copy, so calls can be nested and the caller's object stays as it was. A member
// that already exists is replaced.
QJsonObject with(QJsonObject object, const QString& name, const QJsonValue& value) {
    object.insert(name, value);
    return object;
}

QJsonObject without(QJsonObject object, const QString& name) {
    object.remove(name);
    return object;
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An object's JSON text with one more member written as raw JSON, for values that Qt would not
// write itself (1.5 stays, but 13.0 would come out as 13).
QByteArray withRaw(const QJsonObject& object, const QString& name, const QByteArray& raw) {
    // Cuts the closing brace and writes the member behind the others: {"a":1} with b and 1.5
    // becomes {"a":1,"b":1.5}, and an empty object gets no comma. The name is not escaped. A
    // member that already exists would appear twice, which is why callers take it out with
    // without() first.
    QByteArray text = compact(object);
    text.chop(1);
    return text + (object.isEmpty() ? "" : ",") + '"' + name.toUtf8() + "\":" + raw + '}';
}

QByteArray manifestText(const QString& payload, const QString& signature) {
    return compact({{"payload", payload}, {"signature", signature}});
}

// The signature covers the payload's bytes, not their Base64 text. The same bytes are signed and
// encoded, so the two texts fit each other.
QByteArray signedManifest(const QByteArray& payload, const SigningKey& signer) {
    return manifestText(QString::fromLatin1(payload.toBase64()),
                        QString::fromLatin1(signer.sign(payload).toBase64()));
}

// The manifest grown to exactly length bytes with JSON white space after the opening brace.
QByteArray padded(QByteArray manifest, qsizetype length) {
    Q_ASSERT(manifest.size() <= length && manifest.startsWith('{'));
    return manifest.insert(1, QByteArray(length - manifest.size(), ' '));
}

// A text with neither character would pass through the URL-safe spoiler unchanged, and its row
// would expect a valid text to be refused.
bool hasCharactersThatDifferInTheUrlAlphabet(const QString& base64) {
    return base64.contains(QLatin1Char('+')) || base64.contains(QLatin1Char('/'));
}

// Ways to spoil a canonical Base64 text that a lenient decoder would still read as the same
// bytes; each must be refused.
const QList<QPair<QString, QString (*)(const QString&)>> base64Spoilers = {
    {"without padding",
     [](const QString& t) {
         // Changes something only if the text ends in "=". The 32-byte key has one, the 64-byte
         // signature two, and initTestCase picks a payload whose size is not a multiple of 3.
         QString s = t;
         while (s.endsWith(QLatin1Char('=')))
             s.chop(1);
         return s;
     }},
    {"with a line break", [](const QString& t) { return QString(t).insert(4, "\n"); }},
    {"with a trailing line break", [](const QString& t) { return t + "\n"; }},
    {"with a space", [](const QString& t) { return QString(t).insert(8, " "); }},
    {"in the URL-safe alphabet",
     [](const QString& t) {
         return QString(t).replace(QLatin1Char('+'), QLatin1Char('-')).replace('/', '_');
     }},
    {"with unused bits set",
     [](const QString& t) {
         // The character before the padding carries unused low bits, zero in canonical text.
         static const QString alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // For example "Zg==" is the letter f: "g" has index 32, binary 100000, whose low four
         // bits are unused. The next letter "h", 100001, still decodes to f if those bits are
         // ignored. Canonical text has zeros there, so the index is at most 60 and adding 1 stays
         // inside the alphabet.
         QString s = t;
         qsizetype last = s.size() - 1;
         while (s[last] == QLatin1Char('='))
             --last;
         s[last] = alphabet[alphabet.indexOf(s[last]) + 1];
         return s;
     }},
};

// release is filled only when the outcome is accepted. description is the text shown when a row
// fails, and for a PlatformError also the text in which the expected message is looked for.
struct Result {
    Outcome outcome;
    Release release;
    QString description;
};

// Runs the check against the test origin and folds its two expected exception types into a Result,
// so that one table can hold both successes and failures. Exceptions of other types are not caught
// and fail the test.
Result verify(const QByteArray& data, const QString& key) {
    try {
        return {Outcome::accepted, verifyManifest(data, key, origin), "accepted"};
    } catch (const UpdateError& e) {
        return {e.value == UpdateError::invalidManifest ? Outcome::invalidManifest
                                                        : Outcome::otherUpdateError,
                {},
                QStringLiteral("UpdateError ") + e.what()};
    } catch (const PlatformError& e) {
        return {Outcome::platformError, {}, QString::fromStdString(e.what())};
    }
}

QByteArray fromHex(const char* hex) {
    return QByteArray::fromHex(hex);
}

} // namespace

// Lets the enum be used as a column type and be fetched with QFETCH.
Q_DECLARE_METATYPE(Outcome)

class ManifestTest : public QObject {
    Q_OBJECT

    SigningKey signer = SigningKey::fromSeed(
        fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    // As valid as signer, so a refusal with its public key can only come from the mismatch with
    // the signature.
    SigningKey otherSigner = SigningKey::fromSeed(
        fromHex("8a3f0c1e5d7b9a2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5"));
    // A release whose payload and signature texts both have a character that differs in the
    // URL-safe alphabet, and whose payload text ends in padding. In the Base64 of ASCII text
    // only a '>', '?', '~' or DEL as the third byte of a group becomes '+' or '/'; three '?' in
    // a row put one there.
    QByteArray base64Payload;

    // Adds a row that must verify with signer's key and give the members of expected.
    void accepted(const char* name, const QByteArray& data, const QJsonObject& expected) {
        QTest::newRow(name) << data << signer.publicKey << Outcome::accepted << expected
                            << QString();
    }
    // The empty braces make a null QString, which selects signer's own key.
    void rejected(const char* name, const QByteArray& data) { rejectedWithKey(name, data, {}); }
    void rejectedWithKey(const char* name, const QByteArray& data, const QString& otherKeyText) {
        QTest::newRow(name) << data << (otherKeyText.isNull() ? signer.publicKey : otherKeyText)
                            << Outcome::invalidManifest << QJsonObject() << QString();
    }
    // Tells null from empty on purpose: a null text, the default, means signer's key, while "" is
    // passed on as an empty key. A test with isEmpty() here would turn the "empty key" row into a
    // valid one.
    void passedOn(const char* name, const QByteArray& data, const QString& message,
                  const QString& keyText = {}) {
        QTest::newRow(name) << data << (keyText.isNull() ? signer.publicKey : keyText)
                            << Outcome::platformError << QJsonObject() << message;
    }
    // Signs whatever it is given, valid or not, so that a refusal comes from the check of the
    // release and not from its signature.
    QByteArray signedRelease(const QJsonObject& object) const {
        return signedManifest(compact(object), signer);
    }

private Q_SLOTS:
    // Qt Test calls this before the other tests and their data functions, so base64Payload is
    // ready when verification_data uses it.
    void initTestCase() {
        QVERIFY(hasCharactersThatDifferInTheUrlAlphabet(signer.publicKey));
        // Looks for a payload to which each spoiler makes a difference. A new build number changes
        // the signature, and at 10 and at 100 also the payload's length by one byte, so at most
        // one of the three lengths is a multiple of 3. Should none of the 200 fit, the check after
        // the loop fails.
        for (int build = 0; build < 200 && base64Payload.isEmpty(); ++build) {
            const QByteArray payload =
                compact(with(with(release(), "notes", "???"), "build", build));
            if (payload.size() % 3 != 0 &&
                hasCharactersThatDifferInTheUrlAlphabet(QString::fromLatin1(payload.toBase64())) &&
                hasCharactersThatDifferInTheUrlAlphabet(
                    QString::fromLatin1(signer.sign(payload).toBase64())))
                base64Payload = payload;
        }
        QVERIFY(!base64Payload.isEmpty());
    }

    void verification_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QJsonObject>("expected"); // the release, when accepted
        QTest::addColumn<QString>("message");      // part of the PlatformError's message

        const QByteArray payload = compact(release());
        const QByteArray signature = signer.sign(payload);
        const QString payloadText = QString::fromLatin1(payload.toBase64());
        const QString signatureText = QString::fromLatin1(signature.toBase64());
        const QByteArray valid = signedManifest(payload, signer);

        accepted("valid", valid, release());
        // Members the checks don't know are ignored, both beside the payload and inside it, so the
        // expected release is the plain one. The signature is made over the extended payload.
        const QByteArray withNotes = compact(with(release(), "notes", QJsonArray{1}));
        accepted("extra members in both objects",
                 withRaw({{"comment", "x"},
                          {"payload", QString::fromLatin1(withNotes.toBase64())},
                          {"signature", QString::fromLatin1(signer.sign(withNotes).toBase64())}},
                         "channel", "{\"beta\":true}"),
                 release());

        // Length, checked before anything is parsed.
        accepted("16383 bytes", padded(valid, 16383), release());
        // The same manifest with one more space, so the limit itself is already too long. In the
        // next row parsing first would give a "manifest decoding" error instead of
        // invalidManifest.
        rejected("16384 bytes", padded(valid, 16384));
        rejected("16384 bytes that are not JSON", QByteArray(16384, 'x'));

        // Signature.
        QByteArray flipped = payload;
        // Members are written in key order, so byte 10 is the "m" of "macos" in "minimum_macos"
        // and becomes "l". Decoding that release would report a missing member; invalidManifest
        // therefore shows that the signature is checked before the release is decoded.
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        rejected("one payload byte flipped",
                 manifestText(QString::fromLatin1(flipped.toBase64()), signatureText));
        rejected("signature over the Base64 text",
                 manifestText(payloadText,
                              QString::fromLatin1(signer.sign(payloadText.toLatin1()).toBase64())));
        // The shortened signature is encoded anew, so its Base64 is in order and only its length
        // is wrong. The next row does the same with one byte too many.
        rejected("signature of 63 bytes",
                 manifestText(payloadText, QString::fromLatin1(signature.chopped(1).toBase64())));
        rejected("signature of 65 bytes",
                 manifestText(payloadText, QString::fromLatin1((signature + '\0').toBase64())));
        rejected("empty signature", manifestText(payloadText, ""));
        rejectedWithKey("verified with another valid key", valid, otherSigner.publicKey);

        // Key construction errors are passed on, and come before the signature is looked at.
        const QByteArray keyBytes = QByteArray::fromBase64(signer.publicKey.toLatin1());
        passedOn("key of 31 bytes", valid, "key construction",
                 QString::fromLatin1(keyBytes.chopped(1).toBase64()));
        passedOn("key of 33 bytes", valid, "key construction",
                 QString::fromLatin1((keyBytes + '\x01').toBase64()));
        passedOn("empty key", valid, "key construction", "");
        // Both are wrong here, and a signature looked at first would give invalidManifest. The
        // expected PlatformError fixes the order.
        passedOn("key of 31 bytes with a signature of 63 bytes",
                 manifestText(payloadText, QString::fromLatin1(signature.chopped(1).toBase64())),
                 "key construction", QString::fromLatin1(keyBytes.chopped(1).toBase64()));

        // Strict Base64 in each of the three texts.
        const QString spoilable = QString::fromLatin1(base64Payload.toBase64());
        const QString spoilableSignature =
            QString::fromLatin1(signer.sign(base64Payload).toBase64());
        // The unspoiled texts must pass first; otherwise the refusals below could have another
        // cause.
        accepted("payload for the Base64 cases", manifestText(spoilable, spoilableSignature),
                 release());
        // Adds three rows for each spoiler, spoiling one text and leaving the other two intact. A
        // badly encoded key is an invalidManifest, unlike a well encoded key of the wrong length
        // above, which is a PlatformError.
        for (const auto& [how, spoil] : base64Spoilers) {
            rejected(qPrintable("payload " + how),
                     manifestText(spoil(spoilable), spoilableSignature));
            rejected(qPrintable("signature " + how),
                     manifestText(spoilable, spoil(spoilableSignature)));
            rejectedWithKey(qPrintable("key " + how), manifestText(spoilable, spoilableSignature),
                            spoil(signer.publicKey));
        }
        rejected(
            "payload with a non-ASCII character",
            manifestText(payloadText.left(4) + QChar(0x00C4) + payloadText.mid(4), signatureText));

        // The manifest's own JSON.
        passedOn("manifest not JSON", "payload", "manifest decoding");
        passedOn("manifest empty", "", "manifest decoding");
        // Text after a complete object is an error and is not ignored.
        passedOn("manifest with trailing text", valid + "x", "manifest decoding");
        passedOn("manifest an array", "[" + valid + "]",
                 "manifest decoding: the top level is not a JSON object");
        passedOn("manifest a string", "\"" + payloadText.toLatin1() + "\"", "manifest decoding");
        passedOn("payload missing", compact({{"signature", signatureText}}),
                 "manifest decoding: member \"payload\" is missing");
        passedOn("signature missing", compact({{"payload", payloadText}}),
                 "manifest decoding: member \"signature\" is missing");
        passedOn("payload a number", withRaw({{"signature", signatureText}}, "payload", "1"),
                 "manifest decoding: member \"payload\" is not a string");
        passedOn("signature null", withRaw({{"payload", payloadText}}, "signature", "null"),
                 "manifest decoding: member \"signature\" is not a string");

        // The release's JSON, reached once the signature holds.
        passedOn("release not JSON", signedManifest("version 2.5.0", signer), "release decoding");
        // An empty message can be signed like any other, so the signature holds and the failure
        // comes from decoding.
        passedOn("release empty", signedManifest("", signer), "release decoding");
        passedOn("release an array", signedManifest("[" + payload + "]", signer),
                 "release decoding: the top level is not a JSON object");
        // Each release is signed after the member is removed, so the check gets as far as naming
        // what is missing.
        for (const char* name : {"version", "url", "sha256", "size", "minimum_macos"})
            passedOn(qPrintable(QStringLiteral("release without %1").arg(QLatin1String(name))),
                     signedRelease(without(release(), name)),
                     QStringLiteral("release decoding: member \"%1\" is missing")
                         .arg(QLatin1String(name)));
        // Wrong types are PlatformErrors that name the member, while values of the right type but
        // out of range, further down, are invalidManifest. The raw text allows numbers such as
        // 1e19, which lies above the largest signed 64-bit value of about 9.22e18.
        const struct {
            const char* name;
            const char* member;
            QByteArray raw;
            const char* problem;
        } wrongTypes[] = {
            {"version a number", "version", "2", "is not a string"},
            {"url null", "url", "null", "is not a string"},
            {"sha256 an array", "sha256", "[]", "is not a string"},
            {"size a string", "size", "\"52428800\"", "is not an integer"},
            {"size fractional", "size", "1.5", "is not an integer"},
            {"size beyond 64 bits", "size", "1e19", "is not an integer"},
            {"size true", "size", "true", "is not an integer"},
            {"minimum_macos a string", "minimum_macos", "\"13\"", "is not an integer"},
        };
        for (const auto& c : wrongTypes)
            passedOn(c.name,
                     signedManifest(withRaw(without(release(), c.member), c.member, c.raw), signer),
                     QStringLiteral("release decoding: member \"%1\" %2")
                         .arg(QLatin1String(c.member), QLatin1String(c.problem)));
        // Integral numbers written with a fraction or an exponent are integers.
        accepted("minimum_macos 13.0",
                 signedManifest(
                     withRaw(without(release(), "minimum_macos"), "minimum_macos", "13.0"), signer),
                 release());
        // 5.24288e7 is 52428800, the size in release(), so the expected release does not change.
        accepted("size 5.24288e7",
                 signedManifest(withRaw(without(release(), "size"), "size", "5.24288e7"), signer),
                 release());

        // The release's values.
        rejected("version of two parts", signedRelease(release("2.5")));
        rejected("version with a word", signedRelease(release("2.5.0-beta")));
        // The version is kept as written and the URL must carry the same text. The row "URL with
        // another version text" below is the opposite case: 2.05.0 in the URL of version 2.5.0 is
        // refused, although the numbers are equal.
        accepted("version with leading zeros, URL alike", signedRelease(release("2.05.0")),
                 release("2.05.0"));
        // The accepted sizes run from 1 to 179999999; the rows test both ends and their neighbours
        // outside.
        rejected("size 0", signedRelease(with(release(), "size", 0)));
        rejected("size -1", signedRelease(with(release(), "size", -1)));
        accepted("size 1", signedRelease(with(release(), "size", 1)), with(release(), "size", 1));
        accepted("size 179999999", signedRelease(with(release(), "size", 179999999)),
                 with(release(), "size", 179999999));
        rejected("size 180000000", signedRelease(with(release(), "size", 180000000)));
        // A digest must be exactly 64 lower-case hex digits. Upper case names the same bytes and
        // is still refused.
        const QString digest = release()["sha256"].toString();
        rejected("digest in upper case",
                 signedRelease(with(release(), "sha256", digest.toUpper())));
        rejected("digest of 63 characters",
                 signedRelease(with(release(), "sha256", digest.chopped(1))));
        rejected("digest of 65 characters", signedRelease(with(release(), "sha256", digest + "0")));
        rejected("digest with a non-hex letter",
                 signedRelease(with(release(), "sha256", "g" + digest.mid(1))));
        // 13, the value in release(), is the lowest that passes; 12 is just below it.
        rejected("minimum_macos 12", signedRelease(with(release(), "minimum_macos", 12)));
        accepted("minimum_macos 14", signedRelease(with(release(), "minimum_macos", 14)),
                 with(release(), "minimum_macos", 14));
        const QString url = archiveURL("2.5.0");
        // Each URL departs from the accepted one in a single part, and the rest of the release
        // stays valid. The last row names the same host by the rules of URLs, so its refusal shows
        // that the texts themselves are compared.
        const struct {
            const char* name;
            QString url;
        } wrongURLs[] = {
            {"URL on another origin",
             "https://downloads.example.test:9443/updates/mac/Tallowbay-2.5.0.zip"},
            {"URL on the origin without its port",
             "https://console.example.test/updates/mac/Tallowbay-2.5.0.zip"},
            {"URL on the development origin",
             "https://localhost:8443/updates/mac/Tallowbay-2.5.0.zip"},
            {"URL over http", QString(url).replace("https:", "http:")},
            {"URL with another version text", archiveURL("2.05.0")},
            {"URL with a trailing slash", url + "/"},
            {"URL with a query", url + "?x=1"},
            {"URL with a fragment", url + "#top"},
            {"URL with the name in lower case", QString(url).replace("Tallowbay", "tallowbay")},
            {"URL with another folder", QString(url).replace("/mac/", "/linux/")},
            {"URL of upper-case host", QString(url).replace("console", "CONSOLE")},
        };
        for (const auto& c : wrongURLs)
            rejected(c.name, signedRelease(with(release(), "url", c.url)));

        // The optional phase, signed with the rest of the release. A malformed one refuses the
        // whole manifest, as any other malformed member does.
        const auto phase = [](const QJsonValue& days) {
            // since is well formed in these rows, so only days decides whether the phase is
            // accepted. The range is 1 to 30, both included.
            return QJsonObject{{"since", "2026-05-04T09:00:00Z"}, {"days", days}};
        };
        accepted("phased over 7 days", signedRelease(with(release(), "phased", phase(7))),
                 with(release(), "phased", phase(7)));
        // An unknown member inside the phase is ignored as well, so the expected phase has no
        // note.
        accepted("phased over 1 day, with a member of another name",
                 signedRelease(with(release(), "phased", with(phase(1), "note", "x"))),
                 with(release(), "phased", phase(1)));
        accepted("phased over 30 days", signedRelease(with(release(), "phased", phase(30))),
                 with(release(), "phased", phase(30)));
        rejected("phased over 0 days", signedRelease(with(release(), "phased", phase(0))));
        rejected("phased over 31 days", signedRelease(with(release(), "phased", phase(31))));
        rejected("phased over -1 days", signedRelease(with(release(), "phased", phase(-1))));
        // Faults of form, unlike the days out of range above, are passed on as PlatformErrors. A
        // member that is no object is reported for the release, a fault inside the object for the
        // phase. The row with an offset names the same instant as the accepted text, 11:00+02:00
        // being 09:00Z, but only the UTC form is read.
        const struct {
            const char* name;
            QByteArray raw;
            const char* message;
        } wrongPhases[] = {
            {"phased null", "null", "release decoding: member \"phased\" is not an object"},
            {"phased an array", "[]", "release decoding: member \"phased\" is not an object"},
            {"phase without since", R"({"days":7})",
             "release phase decoding: member \"since\" is missing"},
            {"phase without days", R"({"since":"2026-05-04T09:00:00Z"})",
             "release phase decoding: member \"days\" is missing"},
            {"phase since a number", R"({"since":1777885200,"days":7})",
             "release phase decoding: member \"since\" is not a string"},
            {"phase since with an offset", R"({"since":"2026-05-04T11:00:00+02:00","days":7})",
             "release phase decoding: member \"since\" is not an RFC 3339 time in UTC"},
            {"phase days a text", R"({"since":"2026-05-04T09:00:00Z","days":"7"})",
             "release phase decoding: member \"days\" is not an integer"},
            {"phase days fractional", R"({"since":"2026-05-04T09:00:00Z","days":7.5})",
             "release phase decoding: member \"days\" is not an integer"},
        };
        for (const auto& c : wrongPhases)
            passedOn(c.name, signedManifest(withRaw(release(), "phased", c.raw), signer),
                     c.message);
    }
    void verification() {
        QFETCH(QByteArray, data);
        QFETCH(QString, key);
        QFETCH(Outcome, outcome);
        QFETCH(QJsonObject, expected);
        QFETCH(QString, message);

        const Result result = verify(data, key);
        // The description goes into the failure message, so an unexpected outcome shows the
        // exception's own text.
        QVERIFY2(result.outcome == outcome, qPrintable(result.description));
        // Only a part has to match, so a row may give just the stage, such as "manifest decoding",
        // and leave the parser's wording open.
        if (outcome == Outcome::platformError)
            QVERIFY2(result.description.contains(message), qPrintable(result.description));
        if (outcome == Outcome::accepted) {
            QCOMPARE(result.release.version, expected["version"].toString());
            QCOMPARE(result.release.url, expected["url"].toString());
            QCOMPARE(result.release.sha256, expected["sha256"].toString());
            QCOMPARE(result.release.size, expected["size"].toInteger());
            QCOMPARE(result.release.minimum_macos, expected["minimum_macos"].toInteger());
            // Compared before the phase is read, so that both a lost phase and an invented one
            // fail here.
            QCOMPARE(result.release.phased.has_value(), expected.contains("phased"));
            if (result.release.phased) {
                const QJsonObject phase = expected["phased"].toObject();
                // If the expected text could not be read, -1 would stand in for it and the
                // comparison would fail, instead of an empty optional being read.
                QCOMPARE(result.release.phased->since,
                         utcTimestamp(phase["since"].toString()).value_or(-1));
                QCOMPARE(result.release.phased->days, phase["days"].toInteger());
            }
        }
    }

    // A signed release names its deltas; entries that cannot be used are left out, and the
    // release itself stays as good as one without deltas.
    void deltasAreReadEntryByEntry() {
        const QString hexA(64, QLatin1Char('a'));
        const QString hexB(64, QLatin1Char('b'));
        // The parameters are JSON values, not strings and numbers, so that an entry can carry a
        // value of the wrong type.
        const auto delta = [&](const QJsonValue& from, const QJsonValue& fromSha,
                               const QJsonValue& sha, const QJsonValue& size) {
            return QJsonObject{
                {"from", from}, {"from_sha256", fromSha}, {"sha256", sha}, {"size", size}};
        };
        // Only the first and last of the 13 entries are usable, so reading must go on past each
        // bad one. Each bad entry breaks one rule and is otherwise in order. The last one also has
        // the largest size allowed.
        const QJsonArray entries{
            delta("2.4.9", hexA, hexB, 4096),
            delta("2.5.0", hexA, hexB, 4096),           // the release's own version
            delta("2.4", hexA, hexB, 4096),             // no version
            delta("2.4.8/../x", hexA, hexB, 4096),      // no version, a path
            delta("2.4.8", hexA.toUpper(), hexB, 4096), // upper-case digest
            delta("2.4.8", hexA, hexB.left(63), 4096),  // short digest
            delta("2.4.8", hexA, hexB, 0),              // empty
            delta("2.4.8", hexA, hexB, 180000000),      // past the largest release
            delta("2.4.8", hexA, hexB, 1.5),            // no integer
            delta("2.4.8", hexA, hexB, "4096"),         // a string
            QJsonObject{{"from", "2.4.8"}, {"sha256", hexB}, {"size", 4096}}, // no from_sha256
            QJsonValue("2.4.8"),                                              // no object
            delta("+2.4.7", hexB, hexA, 179999999), // as the version rules read it
        };
        const Result read =
            verify(signedRelease(with(release(), "deltas", entries)), signer.publicKey);
        QCOMPARE(read.outcome, Outcome::accepted);
        // The usable entries keep their order from the list, so the last entry is now at index 1.
        QCOMPARE(read.release.deltas.size(), 2);
        QCOMPARE(read.release.deltas[0].from, QStringLiteral("2.4.9"));
        QCOMPARE(read.release.deltas[0].from_sha256, hexA);
        QCOMPARE(read.release.deltas[0].sha256, hexB);
        QCOMPARE(read.release.deltas[0].size, qint64(4096));
        // The version text is kept as written, with its plus sign.
        QCOMPARE(read.release.deltas[1].from, QStringLiteral("+2.4.7"));
        QCOMPARE(read.release.deltas[1].size, qint64(179999999));

        // A deltas member that is no array counts as having no deltas, and the release is still
        // accepted. This differs from phased, where a wrong type refuses the manifest.
        for (const QJsonValue& member :
             {QJsonValue("none"), QJsonValue(3), QJsonValue(QJsonObject{})}) {
            const Result other =
                verify(signedRelease(with(release(), "deltas", member)), signer.publicKey);
            QCOMPARE(other.outcome, Outcome::accepted);
            QVERIFY(other.release.deltas.isEmpty());
        }
        // The new version comes first in the name, then the one the delta starts from.
        QCOMPARE(releaseDeltaURL(origin, "2.5.0", "2.4.9"),
                 origin + QStringLiteral("/updates/mac/Tallowbay-2.5.0-from-2.4.9.zst"));
    }

    // The build's own key and origin accept a release of the development key on that origin.
    void buildKeyAndOrigin() {
        const BundleConstants built = builtConstants();
        QFile publicKeyFile(TALLOWBAY_SOURCE_DIR "/devkit/keys/update-dev-public.b64");
        QVERIFY(publicKeyFile.open(QIODevice::ReadOnly));
        // The file's text is trimmed because a line break at its end would make equal keys differ.
        // With another key built in, nothing signed by the development key could verify, so the
        // test is skipped.
        if (publicKeyFile.readAll().trimmed() != built.updatePublicKey.toLatin1())
            QSKIP("this build carries a release key, not the development key");
        const SigningKey developmentKey =
            SigningKey::fromPemFile(TALLOWBAY_SOURCE_DIR "/devkit/keys/update-dev-private.pem");
        const QString url = built.website + "/updates/mac/Tallowbay-2.4.5.zip";
        // Version and URL are both replaced, since release("2.4.5") would carry the test origin's
        // URL.
        const QJsonObject document = with(with(release(), "version", "2.4.5"), "url", url);

        // Calls verifyManifest directly because verify() always passes the test origin.
        const Release verified = verifyManifest(signedManifest(compact(document), developmentKey),
                                                built.updatePublicKey, built.website);
        QCOMPARE(verified.version, QStringLiteral("2.4.5"));
        QCOMPARE(verified.url, url);
        QCOMPARE(verified.sha256, document["sha256"].toString());
        QCOMPARE(verified.size, qint64(52428800));
        QCOMPARE(verified.minimum_macos, qint64(13));

        // The test origin is not the build's.
        QVERIFY_THROWS_EXCEPTION(
            UpdateError,
            verifyManifest(
                signedManifest(compact(with(document, "url", archiveURL("2.4.5"))), developmentKey),
                built.updatePublicKey, built.website));
    }

    void rfc8032Vectors_data() {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<bool>("valid");

        const QByteArray key1 =
            fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        const QByteArray signature1 =
            fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                    "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        const QByteArray key2 =
            fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
        const QByteArray signature2 =
            fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                    "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        const QByteArray key3 =
            fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
        const QByteArray signature3 =
            fromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16"
                    "f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");

        QTest::newRow("TEST 1") << key1 << QByteArray() << signature1 << true;
        QTest::newRow("TEST 2") << key2 << fromHex("72") << signature2 << true;
        QTest::newRow("TEST 3") << key3 << fromHex("af82") << signature3 << true;

        // Byte 0 lies in the first half of the signature, the encoded point R; the case with the
        // group order below changes only the second half, S.
        QByteArray flipped = signature1;
        flipped[0] = static_cast<char>(flipped[0] ^ 0x01);
        QTest::newRow("TEST 1, one signature bit flipped")
            << key1 << QByteArray() << flipped << false;
        QTest::newRow("TEST 2, another message") << key2 << fromHex("73") << signature2 << false;
        QTest::newRow("TEST 2, one more message byte")
            << key2 << fromHex("7200") << signature2 << false;
        // Message and signature belong together here; only the key comes from another vector.
        QTest::newRow("TEST 3, TEST 2's key") << key2 << fromHex("af82") << signature3 << false;
        // A signature of the wrong length gives false, not an exception.
        QTest::newRow("TEST 3, signature of 63 bytes")
            << key3 << fromHex("af82") << signature3.chopped(1) << false;

        // S + L is the same scalar modulo the group order L, so only the rule that S < L
        // refuses this second form of a valid signature.
        const QByteArray order =
            fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        // S is the second half of the signature, bytes 32 to 63, and both numbers are
        // little-endian, so the carry runs towards higher indexes. In the first step 0x5f + 0xed
        // is 0x14c: 0x4c is stored and 1 carried. The last step gives at most 0x0b + 0x10 + 1, so
        // the sum fits in 32 bytes.
        QByteArray malleated = signature1;
        int carry = 0;
        for (int i = 0; i < 32; ++i) {
            // The casts are needed where char is signed: 0xed would otherwise be added as -19.
            const int sum = static_cast<unsigned char>(malleated[32 + i]) +
                            static_cast<unsigned char>(order[i]) + carry;
            malleated[32 + i] = static_cast<char>(sum & 0xff);
            carry = sum >> 8;
        }
        QTest::newRow("TEST 1, S plus the group order")
            << key1 << QByteArray() << malleated << false;
    }
    void rfc8032Vectors() {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        QFETCH(bool, valid);
        // Takes raw bytes for all three, unlike verifyManifest, which is given the key as Base64
        // text.
        QCOMPARE(ed25519Verify(publicKey, message, signature), valid);
    }
};

QTEST_GUILESS_MAIN(ManifestTest)
#include "test_manifest.moc"
