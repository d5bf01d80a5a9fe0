#pragma once

#include "platform/platform_error.h"

#include <QFuture>
#include <QPromise>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tallowbay {

namespace background_detail {
// Counts a job in; false once the agent is leaving (the job is then not started).
bool enter();
// Runs report unless the agent is leaving, and counts the job out. A job whose agent is
// leaving never reports: its thread stays parked until the process ends, so that nothing of
// it touches Qt while the application is torn down.
void leave(const std::function<void()>& report);
// Counts out a job whose thread could not be started.
void drop();
} // namespace background_detail

// Runs work (blocking work: hashing, unpacking, external programs) on a thread of its own,
// and gives its result as a future that a task on the main thread awaits. Nobody ever waits
// for that thread: quitting does not wait for background work (Qt's global pool would be
// waited for), and a result that comes after the agent began to leave is never delivered.
// work must not throw; it touches nothing of the agent, only what it was given. Throws
// PlatformError with the system's reason when no thread can be started.
template <typename Work> auto runInBackground(Work work) -> QFuture<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    if (!background_detail::enter()) {
        // Never finished, so never resumes anyone: the promise is left alive on purpose, as
        // a parked job's is (a destroyed one would finish its future as cancelled).
        (void)new std::shared_ptr<QPromise<Result>>(std::move(promise));
        return future;
    }
    try {
        std::thread([promise, work = std::move(work)]() mutable {
            Result result = work();
            background_detail::leave([&] {
                promise->addResult(std::move(result));
                promise->finish();
                promise.reset();
            });
        }).detach();
    } catch (const std::system_error& error) {
        background_detail::drop();
        throw PlatformError(std::string("cannot start a background thread: ") + error.what());
    } catch (...) {
        background_detail::drop();
        throw;
    }
    return future;
}

// The agent is leaving: from now on no background result is delivered and no background job
// starts; every program they run is ended (with all it started). Waits up to grace for the
// running jobs to see that (a job that only computes goes on until done); true when none is
// left running.
bool leaveBackgroundWork(std::chrono::milliseconds grace);

} // namespace tallowbay
