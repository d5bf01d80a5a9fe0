/*
 * Builds the TLS trust in three steps: extraAuthorities reads a PEM file, trustedRoots appends its
 * certificates to the system's, and tlsConfigurationTrusting puts a finished list into a
 * configuration.
 */
#include "network/trusted_roots.h"

#include "network/network_log.h"

#include <QFile>

namespace tallowbay {

QList<QSslCertificate> extraAuthorities(const QString& pemFile) {
    if (pemFile.isEmpty())
        return {};
    QFile file(pemFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Asking for one byte past the cap tells a file of exactly 1048576 bytes, which is accepted,
    // from a larger one without reading the rest.
    const QByteArray pem = file.read(maximumExtraCaBytes + 1);
    if (pem.size() > maximumExtraCaBytes) {
        qCWarning(networkLog).noquote() << "the extra CA file" << pemFile << "is larger than"
                                        << maximumExtraCaBytes << "bytes; it is not trusted";
        return {};
    }
    return QSslCertificate::fromData(pem, QSsl::Pem);
}

QList<QSslCertificate> trustedRoots(const QList<QSslCertificate>& extra) {
    return QSslConfiguration::systemCaCertificates() + extra;
}

QSslConfiguration tlsConfigurationTrusting(const QList<QSslCertificate>& roots) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(roots);
    return tls;
}

} // namespace tallowbay
