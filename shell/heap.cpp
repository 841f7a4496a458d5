#include "shell/heap.hpp"

#include <malloc.h>

namespace shell {

void share_one_heap_arena() {
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds instead of glibc's moving ones: an upload's body and picture come from
    // the heap (not a fresh mapping each), and freeing them does not shrink the heap under a
    // load that is about to grow it again. The trim when uploads stop gives it all back.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace shell
