// The roots the HTTPS clients trust: the extra CA file of a development build, read with a
// bound, added to the system's roots, and the TLS configuration that trusts exactly those.
#include "support/temp_home.h"
#include "network/trusted_roots.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tallowbay;
using tallowbay::test::writeFile;

namespace {

// A self-signed CA certificate of this test.
const QByteArray testCa = R"(-----BEGIN CERTIFICATE-----
MIIBlzCCAT2gAwIBAgIUQ3xnQ/Gro2NJIeojnOcJkS3SJhUwCgYIKoZIzj0EAwIw
IDEeMBwGA1UEAwwVVHJ1c3RlZCByb290cyB0ZXN0IENBMCAXDTI2MTIxODA4NTU0
OVoYDzIxMjYxMTI0MDg1NTQ5WjAgMR4wHAYDVQQDDBVUcnVzdGVkIHJvb3RzIHRl
c3QgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQ5FYFl+x0DmEf71+XiFSuq
c3kH4o3s70QMZxjpz/sVdutvYVuN5i2hhS5WFXTgvdTkKCci0OHWy43HTMBz7khw
o1MwUTAdBgNVHQ4EFgQU2fvcKdB0SOvfLTW8cz+5RD0s5fkwHwYDVR0jBBgwFoAU
2fvcKdB0SOvfLTW8cz+5RD0s5fkwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQD
AgNIADBFAiEAheJr3dUMbFjuoNgOu+yxJnRdaDVQ34Wgc7Krl/Y/37oCIC6N9iSB
qrlSniY2fi4Z6YD313zilBAQv6I8exegUSkV
-----END CERTIFICATE-----
)";

} // namespace

class TrustedRootsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // How many certificates a named extra CA file gives: its PEM certificates, or none at all.
    void extraAuthoritiesOfTheFile_data() {
        QTest::addColumn<QString>("name"); // empty: no file named; "missing": never written
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("certificates");
        QTest::newRow("none named") << "" << QByteArray() << 0;
        QTest::newRow("missing") << "missing" << QByteArray() << 0;
        QTest::newRow("one certificate") << "ca.pem" << testCa << 1;
        QTest::newRow("two certificates") << "ca.pem" << testCa + testCa << 2;
        QTest::newRow("not PEM") << "ca.pem" << QByteArray("not a certificate\n") << 0;
        const QByteArray padding(maximumExtraCaBytes - testCa.size(), '\n');
        QTest::newRow("at the bound") << "ca.pem" << testCa + padding << 1;
        QTest::newRow("one byte past the bound") << "ca.pem" << testCa + padding + '\n' << 0;
    }
    void extraAuthoritiesOfTheFile() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, certificates);
        QTemporaryDir folder;
        QString path;
        if (!name.isEmpty()) {
            path = folder.filePath(name);
            if (name != QLatin1String("missing"))
                writeFile(path, content);
        }
        const QList<QSslCertificate> found = extraAuthorities(path);
        QCOMPARE(found.size(), certificates);
        for (const QSslCertificate& certificate : found)
            QCOMPARE(certificate.toPem(), testCa);
    }

    // The extra CA comes on top of the system's roots, which stay trusted.
    void configurationTrustsTheSystemAndTheExtraCa() {
        const QList<QSslCertificate> extra = QSslCertificate::fromData(testCa);
        QCOMPARE(extra.size(), 1);
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        const QList<QSslCertificate> roots = trustedRoots(extra);
        QCOMPARE(roots.size(), system.size() + 1);
        QVERIFY(roots.contains(extra.first()));
        for (const QSslCertificate& root : system)
            QVERIFY(roots.contains(root));

        const QSslConfiguration tls = tlsConfigurationTrusting(roots);
        QCOMPARE(tls.caCertificates(), roots);
    }
};

QTEST_MAIN(TrustedRootsTest)
#include "test_trusted_roots.moc"
