#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <future>
#include <utility>

// FIFOs as hostile stand-ins for files, and a bound on code that might block on one.
namespace tallowbay::test {

// Creates a FIFO (0600) at path, replacing a file there. False on failure.
bool makeFifo(const QString& path);

// Whether path itself (not a link's target) is a FIFO.
bool isFifo(const QString& path);

// Opens and closes the FIFO's other end once, without blocking: whoever is blocked opening
// it gets going, and a reader then reads end-of-file.
void releaseFifo(const QString& path);

// Puts a stand-in for a file at path, by kind: "missing" (nothing), "file" (holding content),
// "fifo" (with content waiting in it when there is any: writer then holds the FIFO's writing
// end open, for the caller to close, and is -1 otherwise), or an absolute path (a link to
// it). False on failure.
bool placeFileStandIn(const QString& kind, const QString& path, const QByteArray& content,
                      int& writer);

// Runs call on another thread and waits up to `bound` for it. Should it still be running
// then (blocked on the FIFO at fifo), the FIFO is released until the call ends, so the thread
// can always be joined. True when the call finished within the bound.
template <typename Call>
bool finishesPromptly(const QString& fifo, Call&& call,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(2'000)) {
    std::future<void> done = std::async(std::launch::async, std::forward<Call>(call));
    if (done.wait_for(bound) == std::future_status::ready)
        return true;
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        releaseFifo(fifo);
    return false;
}

} // namespace tallowbay::test
