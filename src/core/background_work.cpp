#include "core/background_work.h"

#include "platform/program_runner.h"

#include <QCoreApplication>

#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace tallowbay {
namespace {

struct Jobs {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool leaving = false;
};

// Never destroyed: parked and late threads still pass through it after main has returned.
Jobs& jobs() {
    static auto* instance = new Jobs;
    return *instance;
}

} // namespace

namespace background_detail {

bool enter() {
    // However the application ends, once it is torn down no background result may reach it:
    // the leaving begins at the latest there (the agent begins it earlier, with a grace).
    static std::once_flag registered;
    std::call_once(registered, [] {
        qAddPostRoutine([] { (void)leaveBackgroundWork(std::chrono::milliseconds(0)); });
    });
    Jobs& all = jobs();
    const std::lock_guard lock(all.mutex);
    if (all.leaving)
        return false;
    ++all.running;
    return true;
}

void leave(const std::function<void()>& report) {
    Jobs& all = jobs();
    std::unique_lock lock(all.mutex);
    // The report happens under the lock: the agent cannot begin to leave halfway through it.
    const bool leaving = all.leaving;
    if (!leaving)
        report();
    --all.running;
    all.changed.notify_all();
    if (!leaving)
        return;
    lock.unlock();
    for (;;)
        ::pause();
}

void drop() {
    Jobs& all = jobs();
    const std::lock_guard lock(all.mutex);
    --all.running;
    all.changed.notify_all();
}

} // namespace background_detail

bool leaveBackgroundWork(std::chrono::milliseconds grace) {
    Jobs& all = jobs();
    {
        const std::lock_guard lock(all.mutex);
        all.leaving = true;
    }
    endAllPrograms();
    std::unique_lock lock(all.mutex);
    return all.changed.wait_for(lock, grace, [&all] { return all.running == 0; });
}

} // namespace tallowbay
