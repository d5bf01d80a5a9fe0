#pragma once

#include <QString>

namespace tallowbay {

// A verified release of the update channel.
struct Release {
    QString version;
    QString url;
    QString sha256;
    qint64 size = 0;
    qint64 minimum_macos = 0;
};

} // namespace tallowbay
