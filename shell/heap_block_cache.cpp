// A cache of mid-size heap blocks for each thread, in front of glibc's malloc.
//
// glibc keeps a cache per thread for blocks of up to 1 KiB; a larger block takes its arena's
// lock, and the service keeps one arena for the whole process (heap.hpp). A small picture's
// decode takes a handful of blocks between 1 and 16 KiB (zlib's state and window, libpng's
// rows, the matrix), and an upload's body is another: with four threads decoding at once on
// the one arena, those blocks cost a quarter of the decoding rate, in the lock and in their
// cache lines moving between cores. So each thread keeps the last blocks of 1 to 64 KiB it
// freed and hands them to its next allocations that they fit, without a lock and in memory its
// own core has just used.
//
// The blocks stay glibc's own: a miss is glibc's malloc of the size asked for, a block not kept
// goes to glibc's free. So whatever glibc or a library does with a block (realloc,
// malloc_usable_size, a free on another thread, memory from calloc or aligned_alloc freed here)
// stays valid; the cache only defers some frees. Sizes are not rounded up to classes: a block
// costs the heap what was asked of it, and the blocks of one decode do not all land a multiple
// of 4 KiB apart, where the processor's store forwarding mistakes one for another
// (docs/decisions/heap-block-cache.md). A block is handed out for a request it holds whole and
// with less than half of it to spare; a thread keeps at most `kept_blocks`
// blocks and `kept_bytes` in all, the oldest going back to the heap first, and gives them back
// when it ends.
//
// C++'s allocations come here without libstdc++'s operator new in between, and a sized delete of
// a block too small to be kept goes straight to glibc. Built into the program only without the
// sanitizers, whose allocators take glibc's place.

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

constexpr std::size_t smallest_kept = 1025;  // glibc's own cache takes up to 1 KiB
constexpr std::size_t largest_kept = 65535;
constexpr unsigned kept_blocks = 16;
constexpr std::size_t kept_bytes = 256 * 1024;

struct Kept {
    void* block;
    std::size_t usable;
};

struct ThreadCache {
    Kept kept[kept_blocks];  // the oldest first
    unsigned count;
    std::size_t bytes;  // the usable bytes of the blocks kept
    bool registered;    // for the flush at the thread's end
    bool closed;        // flushed: the thread is ending, and frees go straight to the heap
};

// Zero-initialised, with nothing to construct or destroy: reached without a guard from the first
// allocation of a thread on.
constinit thread_local ThreadCache cache{};

pthread_key_t thread_end_key;
pthread_once_t thread_end_once = PTHREAD_ONCE_INIT;

void flush_at_thread_end(void*) {
    cache.closed = true;
    while (cache.count > 0) __libc_free(cache.kept[--cache.count].block);
    cache.bytes = 0;
}

void make_thread_end_key() { pthread_key_create(&thread_end_key, flush_at_thread_end); }

// Before a thread's first block is kept: its end will flush the cache. Neither call allocates
// through this file (a key's slot beyond the first 32 comes from glibc's calloc).
void register_thread() {
    cache.registered = true;
    pthread_once(&thread_end_once, make_thread_end_key);
    pthread_setspecific(thread_end_key, &cache);
}

bool may_be_kept(std::size_t size) { return size >= smallest_kept && size <= largest_kept; }

// The paths past the first test are functions of their own, so that the calls that only pass
// through to glibc (most of them: small blocks) take no stack frame.

// The smallest block kept that holds `size` with less than half of it to spare, else glibc's.
[[gnu::noinline]] void* take(std::size_t size) noexcept {
    ThreadCache& kept = cache;
    unsigned best = kept.count;
    for (unsigned i = 0; i < kept.count; ++i) {
        const std::size_t usable = kept.kept[i].usable;
        if (usable >= size && usable / 2 < size &&
            (best == kept.count || usable < kept.kept[best].usable)) {
            best = i;
        }
    }
    if (best == kept.count) return __libc_malloc(size);
    void* const block = kept.kept[best].block;
    kept.bytes -= kept.kept[best].usable;
    std::copy(kept.kept + best + 1, kept.kept + kept.count, kept.kept + best);
    --kept.count;
    return block;
}

// Keeps the block, whoever allocated it and how, when its size may be kept; the oldest blocks
// make room.
[[gnu::noinline]] void give_back(void* block) noexcept {
    const std::size_t usable = malloc_usable_size(block);
    ThreadCache& kept = cache;
    if (!may_be_kept(usable) || kept.closed) return __libc_free(block);
    if (!kept.registered) register_thread();
    unsigned dropped = 0;
    while (dropped < kept.count &&
           (kept.count - dropped == kept_blocks || kept.bytes + usable > kept_bytes)) {
        kept.bytes -= kept.kept[dropped].usable;
        __libc_free(kept.kept[dropped].block);
        ++dropped;
    }
    if (dropped > 0) {
        std::copy(kept.kept + dropped, kept.kept + kept.count, kept.kept);
        kept.count -= dropped;
    }
    kept.kept[kept.count++] = {block, usable};
    kept.bytes += usable;
}

[[gnu::noinline]] void* new_after_failure(std::size_t size) {
    for (;;) {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        if (void* block = may_be_kept(size) ? take(size) : __libc_malloc(size)) return block;
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
    return may_be_kept(size) ? take(size) : __libc_malloc(size);
}

extern "C" void free(void* block) noexcept {
    if (block != nullptr) give_back(block);
}

void* operator new(std::size_t size) {
    void* block = may_be_kept(size) ? take(size) : __libc_malloc(size);
    if (block != nullptr) [[likely]]
        return block;
    return new_after_failure(size);
}

void operator delete(void* block) noexcept { free(block); }

void operator delete(void* block, std::size_t size) noexcept {
    // Allocated at this size, it is too small to be kept.
    if (size < smallest_kept) return __libc_free(block);
    free(block);
}
