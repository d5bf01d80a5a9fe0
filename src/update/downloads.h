#pragma once

#include "core/bundle_constants.h"
#include "update/release.h"
#include "update/staging.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class QThread;

namespace tallowbay {

class ChannelClient;

// The update channel's client: fetches and verifies the signed manifest, and turns a
// verified release into a staged bundle. One per agent; its HTTPS client is created on
// first use and lives on a thread of its own until releaseClient, and the checks and
// programs of staging run on background threads, so the main thread only ever waits for
// results. The operations are virtual so that tests of the update check can put a
// fake in its place.
class Downloads : public QObject {
    Q_OBJECT
public:
    // constants: the bundle's; they name the channel's origin, its key, the private CA of a
    // development build and the identifier a staged bundle must carry.
    explicit Downloads(BundleConstants constants, QObject* parent = nullptr);
    ~Downloads() override;

    // The release the web console publishes now, verified. Throws the transport error
    // (PlatformError), UpdateError::unavailable for an answer other than 200, or what the
    // verification throws.
    virtual QCoro::Task<Release> manifest();

    // Downloads the release's archive and stages it; returns the staged bundle's path:
    // support directory / "Updates" / UUID / "Tallowbay.app".
    virtual QCoro::Task<QString> stage(Release release, QString resources);

    // For tests: the request (idle) and resource (whole transfer) time-outs, set before the
    // first use, and the deadlines of the programs that staging runs.
    void setTimeouts(int requestTimeoutMs, int resourceTimeoutMs);
    void setDeadlines(const StagingDeadlines& deadlines) { deadlines_ = deadlines; }

    // Ends the HTTPS client and its thread, and hands the memory they held back to the
    // system; the next fetch builds them again. The update check calls it when it ends, so
    // that between checks (30 minutes) the agent holds no TLS state and no certificate list.
    // Call it only while no manifest() or stage() is under way.
    void releaseClient();

signals:
    // Percent of the archive downloaded so far, while stage downloads it.
    void progress(int percent);

private:
    ChannelClient* client();

    const BundleConstants constants_;
    QThread* thread_ = nullptr;
    ChannelClient* client_ = nullptr;
    int requestTimeoutMs_ = 30'000;
    int resourceTimeoutMs_ = 300'000;
    StagingDeadlines deadlines_;
};

} // namespace tallowbay
