#pragma once

#include <QString>

#include <optional>

namespace tallowbay {

// A release that machines take in turn: from `since` on, each machine at its own point within
// `days` days.
struct Phase {
    double since = 0; // seconds since 1970-01-01 00:00 UTC
    qint64 days = 0;
};

// A verified release of the update channel.
struct Release {
    QString version;
    QString url;
    QString sha256;
    qint64 size = 0;
    qint64 minimum_macos = 0;
    std::optional<Phase> phased; // absent: every machine takes the release at once
};

} // namespace tallowbay
