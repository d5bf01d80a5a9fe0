#include "support/fake_downloads.h"

#include "core/errors.h"

#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <memory>

namespace tallowbay::test {

void FakeDownloads::close() {
    gate_.emplace();
    gate_->start();
}

void FakeDownloads::open() {
    if (gate_) {
        gate_->finish();
        gate_.reset();
    }
}

QCoro::Task<> FakeDownloads::gate() {
    if (gate_) {
        const QFuture<void> opened = gate_->future();
        co_await opened;
    }
    // Like the real channel, never answer before the caller has returned: the answer comes
    // from the event loop.
    auto yield = std::make_shared<QPromise<void>>();
    yield->start();
    QTimer::singleShot(0, [yield] { yield->finish(); });
    const QFuture<void> yielded = yield->future();
    co_await yielded;
}

QCoro::Task<Release> FakeDownloads::manifest() {
    ++manifestCalls;
    QCoro::Task<> waiting = gate();
    co_await waiting;
    if (manifestError)
        std::rethrow_exception(manifestError);
    if (!published)
        throw UpdateError(UpdateError::unavailable);
    co_return Release(*published);
}

QCoro::Task<QString> FakeDownloads::stage(Release release, QString) {
    ++stageCalls;
    stagedRelease = release;
    QCoro::Task<> waiting = gate();
    co_await waiting;
    if (whileStaging)
        whileStaging();
    if (stageError)
        std::rethrow_exception(stageError);
    if (stagedBundle.isEmpty())
        throw UpdateError(UpdateError::invalidDownload);
    co_return QString(stagedBundle); // a copy: the promise moves from what it is given
}

} // namespace tallowbay::test
