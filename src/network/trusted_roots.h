#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace tallowbay {

// The most bytes of an extra CA file that are read: far more than a few PEM certificates
// take. A larger file is not trusted at all.
inline constexpr qint64 maximumExtraCaBytes = 1024 * 1024;

// The certificate authorities in the PEM file a development build names, trusted besides the
// system's. None for an empty path (release builds), a file that is missing, unreadable or
// larger than maximumExtraCaBytes, or one without a PEM certificate.
QList<QSslCertificate> extraAuthorities(const QString& pemFile);

// The roots the agent's HTTPS clients (the update channel, pairing) trust: the system's plus
// extra. Reading the system's roots takes about a tenth of a second: not on the main thread.
QList<QSslCertificate> trustedRoots(const QList<QSslCertificate>& extra);

// Qt's default TLS configuration that trusts exactly roots. Qt ignores SSL_CERT_FILE, so a
// private CA is trusted through each request's configuration; the roots must include the
// system's (trustedRoots), which adding to the default configuration would drop.
QSslConfiguration tlsConfigurationTrusting(const QList<QSslCertificate>& roots);

} // namespace tallowbay
