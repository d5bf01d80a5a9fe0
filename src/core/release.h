#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tallowbay {

// A signed delta of a release: the release's archive as a zstd frame against the archive of
// an earlier version as its reference, published beside the archive.
struct ReleaseDelta {
    QString from;        // the version whose archive is the reference
    QString from_sha256; // that archive's digest, lower-case hex
    QString sha256;      // the delta's own digest, lower-case hex
    qint64 size = 0;     // the delta's size in bytes
};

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
    // The usable entries of the optional "deltas" member; a release without any is fetched
    // whole, as every release was before deltas existed.
    QList<ReleaseDelta> deltas = {};
    std::optional<Phase> phased; // absent: every machine takes the release at once
};

} // namespace tallowbay
