#pragma once

#include <QStringList>

namespace tallowbay::test {

// The TLS libraries and plugins (OpenSSL's libssl, Qt's TLS backends) that process pid has
// mapped, by file path, each once; 0 is this process.
QStringList tlsMappings(qint64 pid = 0);
// The same and QtNetwork: all a process that leaves the network to the fetch helper never maps.
QStringList networkMappings(qint64 pid = 0);

} // namespace tallowbay::test
