#include "shared/secret_wipe.h"

#include <cstring>

namespace tallowbay {
namespace {

// Called through a volatile pointer, so that the compiler cannot drop the stores as dead.
void* (*const volatile clearMemory)(void*, int, size_t) = std::memset;

template <typename DataPointer> void wipeAllocation(DataPointer& data) noexcept {
    // A buffer without header is a literal or raw data: read-only, and not ours to clear.
    if (!data.isMutable())
        return;
    auto* start = data.data() - data.freeSpaceAtBegin();
    clearMemory(start, 0, size_t(data.constAllocatedCapacity()) * sizeof(*start));
}

} // namespace

void wipe(QString& text) noexcept {
    wipeAllocation(text.data_ptr());
    text.clear();
}

void wipe(QByteArray& bytes) noexcept {
    wipeAllocation(bytes.data_ptr());
    bytes.clear();
}

} // namespace tallowbay
