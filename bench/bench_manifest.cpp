// Checking the update manifest: the whole verifyManifest on a typical manifest signed with the
// development key (as the stand-in console serves it), and the Ed25519 verification alone,
// which should be most of it.
#include "app/built_constants.h"
#include "update/manifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

using namespace tallowbay;

namespace {

// Holds one signed release in two forms: manifest is the JSON envelope with payload and signature
// in base64, as verifyManifest takes it, while the other three are the decoded bytes that
// ed25519Verify takes. Both benchmarks build it before their timed loop, so signing is not
// measured.
struct Fixture {
    QByteArray manifest;
    QByteArray payload;
    QByteArray signature;
    QByteArray publicKey;
};

// The development private key, found next to this source file's folder.
QString developmentKeyPath() {
    // The compiler fixes this path at build time, so the source tree must still be there when the
    // benchmark runs.
    return QFileInfo(QStringLiteral(__FILE__))
        .dir()
        .absoluteFilePath(QStringLiteral("../devkit/keys/update-dev-private.pem"));
}

// Gives nullopt when the key file cannot be opened or parsed, or when signing fails; the
// benchmarks then skip instead of timing a bad signature.
std::optional<QByteArray> sign(const QByteArray& message) {
    QFile file(developmentKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray pem = file.readAll();
    // The BIO reads pem's memory without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // An Ed25519 signature is 64 bytes; length goes in as the room available and comes back as the
    // bytes written.
    QByteArray signature(64, '\0');
    size_t length = 64;
    // The null tests come first so that OpenSSL never gets a null key or context. The digest
    // argument stays null because Ed25519 does its own hashing, and it signs only in one call,
    // without update steps.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) != 1)
        return std::nullopt;
    return signature;
}

// A manifest like the release tool's: the release of 2.4.5 on the build's origin.
std::optional<Fixture> typicalManifest() {
    const QString version = QStringLiteral("2.4.5");
    const QJsonObject release{
        {"version", version},
        {"url", builtConstants().website + "/updates/mac/Tallowbay-" + version + ".zip"},
        {"sha256", "5d41402abc4b2a76b9719d911017c592ae2f4d1e3c5e8a1b7c9d0e2f4a6b8c0d"},
        {"size", 48213504},
        {"minimum_macos", 13}};
    Fixture fixture;
    // These exact bytes are both signed and encoded into the envelope; serializing the release
    // again in another format would not match the signature.
    fixture.payload = QJsonDocument(release).toJson(QJsonDocument::Compact);
    const auto signature = sign(fixture.payload);
    if (!signature)
        return std::nullopt;
    fixture.signature = *signature;
    fixture.publicKey = QByteArray::fromBase64(builtConstants().updatePublicKey.toLatin1());
    fixture.manifest =
        QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(fixture.payload.toBase64())},
                                  {"signature", QString::fromLatin1(signature->toBase64())}})
            .toJson(QJsonDocument::Indented);
    return fixture;
}

void verifyTypicalManifest(benchmark::State& state) {
    const auto fixture = typicalManifest();
    if (!fixture) {
        state.SkipWithError("cannot sign with the development key");
        return;
    }
    const BundleConstants built = builtConstants();
    // An untimed trial: a rejected manifest becomes a skip here, whereas an exception from the
    // timed loop would leave the benchmark uncaught.
    try {
        // the build must carry the development key
        verifyManifest(fixture->manifest, built.updatePublicKey, built.website);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            verifyManifest(fixture->manifest, built.updatePublicKey, built.website));
    // The size is that of the whole envelope, where base64 adds about a third: the 64-byte
    // signature takes 88 characters.
    state.SetLabel(std::to_string(fixture->manifest.size()) + " bytes");
}
BENCHMARK(verifyTypicalManifest)->Unit(benchmark::kMicrosecond);

void ed25519VerificationAlone(benchmark::State& state) {
    const auto fixture = typicalManifest();
    // Failure is a false result here, not an exception, so without this check the loop could time
    // rejections unnoticed.
    if (!fixture || !ed25519Verify(fixture->publicKey, fixture->payload, fixture->signature)) {
        state.SkipWithError("the development signature does not verify");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ed25519Verify(fixture->publicKey, fixture->payload, fixture->signature));
}
BENCHMARK(ed25519VerificationAlone)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Takes the library's own options out of argv, and must precede the run for them to apply.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
