/*
 * Turns the table's C strings into QString, reading the service's row on each call.
 */
#include "core/services.h"

#include <QDebug>

namespace tallowbay {

QString serviceName(Service service) {
    return QString::fromLatin1(serviceRow(service).name);
}

QString serviceLabel(Service service) {
    // Labels hold Chinese characters of several bytes each; fromLatin1 would make every byte a
    // character.
    return QString::fromUtf8(serviceRow(service).label);
}

QString configurationFileName(Service service) {
    return QString::fromLatin1(serviceRow(service).configurationFile);
}

QString scriptFileName(Service service) {
    return QString::fromLatin1(serviceRow(service).script);
}

QDebug operator<<(QDebug debug, Service service) {
    return debug << serviceName(service);
}

} // namespace tallowbay
