#pragma once

#include "core/bundle_constants.h"
#include "core/release.h"
#include "shared/helper_protocol.h"
#include "update/staging.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace tallowbay {

class Clock;

// The update channel's client: fetches and verifies the signed manifest, and turns a
// verified release into a staged bundle. One per agent. The network work of each operation
// runs in the bundle's fetch helper, a program of its own that ends with the operation, so
// the agent never loads the TLS and network libraries; the manifest's signature is checked
// here, and the checks and programs of staging run on background threads, so the main
// thread only ever waits for results. The operations are virtual so that tests of the
// update check can put a fake in its place.
class Downloads : public QObject {
    Q_OBJECT
public:
    // constants: the bundle's; they name the channel's origin, its key, the private CA of a
    // development build and the identifier a staged bundle must carry. The fetch helper is
    // the running bundle's, and so is the unpack helper, when the program runs from one (see
    // setHelpers).
    explicit Downloads(BundleConstants constants, QObject* parent = nullptr);
    ~Downloads() override;

    // The release the web console publishes now, verified. Throws the transport error
    // (PlatformError), UpdateError::unavailable for an answer other than 200, or what the
    // verification throws.
    virtual QCoro::Task<Release> manifest();

    // Downloads the release's archive and stages it; returns the staged bundle's path:
    // support directory / "Updates" / UUID / "Tallowbay.app". Before anything is fetched the
    // staging area must have room for the rest of the archive and the most it may unpack to
    // (disk_room.h); without it, UpdateError::unavailable, and nothing is left behind.
    virtual QCoro::Task<QString> stage(Release release, QString resources);

    // The helper programs the operations run: those of the bundle at path, its fetch helper
    // and its unpack helper (platform/bundle.h).
    void setHelpers(const QString& bundle);
    // The clock that dates a kept download's progress and tells when it has expired: the
    // agent's, which must outlive this object; the system clock until one is given.
    void setClock(const Clock& clock) { clock_ = &clock; }
    const Clock& clock() const { return *clock_; }

    // For tests: the request (idle) and resource (whole transfer) time-outs, and the
    // deadlines of the programs that staging runs.
    void setTimeouts(int requestTimeoutMs, int resourceTimeoutMs);
    void setDeadlines(const StagingDeadlines& deadlines) { deadlines_ = deadlines; }

    // Hands the memory of a finished check back to the system. Nothing of the network stays
    // in the agent between operations: the helper that held it has ended. The update check
    // calls it when it ends.
    void releaseClient();

signals:
    // Percent of the archive downloaded so far, while stage downloads it.
    void progress(int percent);

private:
    // What every request to the helper carries: origin, trust and time-outs.
    HelperRequest helperRequest() const;

    const BundleConstants constants_;
    QString helper_;
    const Clock* clock_;
    QString unpackHelper_;
    int requestTimeoutMs_ = 30'000;
    int resourceTimeoutMs_ = 300'000;
    StagingDeadlines deadlines_;
};

} // namespace tallowbay
