#include "platform/free_memory.h"

#include <malloc.h>

namespace tallowbay {

void returnFreeMemory() noexcept {
    // glibc keeps freed blocks in its arenas (one per thread that allocated); trimming
    // releases the unused pages of every arena, not only the top of the main heap.
    (void)::malloc_trim(0);
}

} // namespace tallowbay
