#pragma once

#include "update/downloads.h"

#include <QFuture>
#include <QPromise>

#include <exception>
#include <functional>
#include <optional>

namespace tallowbay::test {

// The update channel without a network: manifest() and stage() answer what the test set,
// after waiting for a gate when one is closed, and count their calls.
class FakeDownloads final : public Downloads {
public:
    using Downloads::Downloads;

    QCoro::Task<Release> manifest() override;
    QCoro::Task<QString> stage(Release release, QString resources) override;

    // Keeps the next calls waiting until open() (a check in flight).
    void close();
    void open();

    std::optional<Release> published;   // absent: manifest() throws
    std::exception_ptr manifestError;   // thrown instead, when set
    QString stagedBundle;               // empty: stage() throws
    std::exception_ptr stageError;      // thrown instead, when set
    std::function<void()> whileStaging; // runs inside stage(), e.g. to report progress
    int manifestCalls = 0;
    int stageCalls = 0;
    Release stagedRelease;

private:
    QCoro::Task<> gate();

    std::optional<QPromise<void>> gate_;
};

} // namespace tallowbay::test
