// The manifest's signature check with the real libsodium, which is mapped only while a check
// runs: gone from the process after each verification, initialised again by the next, and
// where it cannot be loaded the manifest is refused as one whose signature does not hold.
#include "core/errors.h"
#include "platform/ed25519_library.h"
#include "platform/platform_error.h"
#include "support/private_mounts.h"
#include "update/manifest.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <sys/mount.h>

using namespace tallowbay;

namespace {

// The files of libsodium that this process maps, each once.
QStringList sodiumMappings() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    QStringList found;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        const QString path = slash < 0 ? QString() : QString::fromUtf8(line.mid(slash));
        if (path.contains(QLatin1String("/libsodium")) && !found.contains(path))
            found.append(path);
    }
    return found;
}

const QString origin = QStringLiteral("https://console.example.test");

// A manifest of release 2.5.0 on origin, signed by an Ed25519 key made from a fixed seed, and
// the Base64 of that key.
struct SignedFixture {
    QByteArray manifest;
    QString key;
    QByteArray publicKey, payload, signature;
};

SignedFixture signedFixture() {
    const QByteArray seed =
        QByteArray::fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(seed.constData()),
                                     static_cast<size_t>(seed.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    SignedFixture fixture;
    fixture.payload = QJsonDocument(QJsonObject{
                                        {"version", "2.5.0"},
                                        {"url", origin + "/updates/mac/Tallowbay-2.5.0.zip"},
                                        {"sha256", QString(64, QLatin1Char('a'))},
                                        {"size", 1000},
                                        {"minimum_macos", 13},
                                    })
                          .toJson(QJsonDocument::Compact);
    fixture.publicKey = QByteArray(32, '\0');
    fixture.signature = QByteArray(64, '\0');
    size_t keyLength = 32, signatureLength = 64;
    if (!key || !context ||
        EVP_PKEY_get_raw_public_key(key.get(),
                                    reinterpret_cast<unsigned char*>(fixture.publicKey.data()),
                                    &keyLength) != 1 ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(fixture.signature.data()),
                       &signatureLength,
                       reinterpret_cast<const unsigned char*>(fixture.payload.constData()),
                       static_cast<size_t>(fixture.payload.size())) != 1)
        qFatal("Ed25519 signing failed");
    fixture.key = QString::fromLatin1(fixture.publicKey.toBase64());
    fixture.manifest =
        QJsonDocument(QJsonObject{
                          {"payload", QString::fromLatin1(fixture.payload.toBase64())},
                          {"signature", QString::fromLatin1(fixture.signature.toBase64())},
                      })
            .toJson(QJsonDocument::Compact);
    return fixture;
}

} // namespace

class SignatureLoadingTest : public QObject {
    Q_OBJECT

    const SignedFixture fixture = signedFixture();

private slots:
    void init() { QCOMPARE(sodiumMappings(), QStringList()); }

    // Each check maps the library and leaves nothing of it behind; the second load is a
    // fresh one and must work as the first did.
    void eachCheckLoadsAndUnloads() {
        QByteArray tampered = fixture.payload;
        tampered[0] = ' ';
        for (int round = 0; round < 2; ++round) {
            {
                const Ed25519Library library;
                QVERIFY(!sodiumMappings().isEmpty());
                QVERIFY(library.verify(fixture.publicKey, fixture.payload, fixture.signature));
                QVERIFY(!library.verify(fixture.publicKey, tampered, fixture.signature));
            }
            QCOMPARE(sodiumMappings(), QStringList());

            QCOMPARE(verifyManifest(fixture.manifest, fixture.key, origin).version,
                     QStringLiteral("2.5.0"));
            QCOMPARE(sodiumMappings(), QStringList());
            QVERIFY(!ed25519Verify(fixture.publicKey, tampered, fixture.signature));
            QCOMPARE(sodiumMappings(), QStringList());
        }
    }

    // Where the library cannot be loaded, a well-signed manifest is refused as invalid (not
    // passed on as a platform error, which the caller would take for a malformed manifest),
    // and the reason is logged; once the library is back, the next check passes.
    void unloadableLibraryRefusesTheManifest() {
        QString library;
        {
            const Ed25519Library loaded;
            const QStringList mapped = sodiumMappings();
            QCOMPARE(mapped.size(), 1);
            library = mapped.first();
        }
        if (const QString why = test::enterPrivateMountNamespace(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        const QString empty = dir.filePath(QStringLiteral("empty.so"));
        {
            QFile file(empty);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (::mount(QFile::encodeName(empty).constData(), QFile::encodeName(library).constData(),
                    nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot bind a file over %1: %2")
                                 .arg(library, QString::fromLocal8Bit(std::strerror(errno)))));
        {
            test::ScopedMount mount(library);
            QVERIFY_THROWS_EXCEPTION(PlatformError, Ed25519Library());
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^signature not verified: .*")));
            try {
                verifyManifest(fixture.manifest, fixture.key, origin);
                QFAIL("the manifest was accepted without its signature checked");
            } catch (const UpdateError& error) {
                QCOMPARE(error.value, UpdateError::invalidManifest);
            }
            QCOMPARE(sodiumMappings(), QStringList());
        }
        QCOMPARE(verifyManifest(fixture.manifest, fixture.key, origin).version,
                 QStringLiteral("2.5.0"));
    }
};

QTEST_GUILESS_MAIN(SignatureLoadingTest)
#include "test_signature_loading.moc"
