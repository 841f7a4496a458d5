// A cache of mid-size heap blocks for each thread, in front of glibc's malloc.
//
// glibc keeps a cache per thread for blocks of up to 1 KiB; a larger block takes its arena's
// lock, and the service keeps one arena for the whole process (heap.hpp). A small picture's
// decode takes a handful of blocks between 2 and 16 KiB (zlib's state and window, libpng's
// rows, the matrix), and an upload's body is another: with four threads decoding at once on
// the one arena, those blocks cost a quarter of the decoding rate, in the lock and in their
// cache lines moving between cores. So each thread keeps the last few blocks it freed of each
// size class and hands them to its next allocations of that class, without a lock and in memory
// its own core has just used.
//
// The blocks stay glibc's own: a miss allocates the class's whole size with __libc_malloc, a
// block given back that does not fit goes to __libc_free. So whatever glibc or a library does
// with a block (realloc, malloc_usable_size, a free on another thread, memory from calloc or
// aligned_alloc freed here) stays valid; the cache only defers some frees. A block is kept in
// the largest class it holds whole, 2, 4, 8, 16 or 32 KiB, so it is less than twice its class;
// a thread keeps at most `blocks_per_class` of each class, under 496 KiB, and gives them back to
// the heap when it ends.
//
// C++'s allocations come here without libstdc++'s operator new in between, and a sized delete of
// a block too small for any class goes straight to glibc. Built into the program only without the
// sanitizers, whose allocators take glibc's place.

#include <malloc.h>
#include <pthread.h>

#include <bit>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

constexpr unsigned smallest_class_bits = 11;  // 2 KiB: glibc's own cache ends at 1 KiB
constexpr unsigned largest_class_bits = 15;   // 32 KiB
constexpr unsigned class_count = largest_class_bits - smallest_class_bits + 1;
constexpr unsigned blocks_per_class = 4;
constexpr std::size_t smallest_cached = (std::size_t{1} << (smallest_class_bits - 1)) + 1;
constexpr std::size_t largest_cached = std::size_t{1} << largest_class_bits;

struct SizeClass {
    void* blocks[blocks_per_class];
    unsigned count;
};

struct ThreadCache {
    SizeClass classes[class_count];
    bool registered;  // for the flush at the thread's end
    bool closed;      // flushed: the thread is ending, and frees go straight to the heap
};

// Zero-initialised, with nothing to construct or destroy: reached without a guard from the first
// allocation of a thread on.
constinit thread_local ThreadCache cache{};

pthread_key_t thread_end_key;
pthread_once_t thread_end_once = PTHREAD_ONCE_INIT;

void flush_at_thread_end(void*) {
    cache.closed = true;
    for (SizeClass& size_class : cache.classes) {
        while (size_class.count > 0) __libc_free(size_class.blocks[--size_class.count]);
    }
}

void make_thread_end_key() { pthread_key_create(&thread_end_key, flush_at_thread_end); }

// Before a thread's first block is kept: its end will flush the cache. Neither call allocates
// through this file (a key's slot beyond the first 32 comes from glibc's calloc).
void register_thread() {
    cache.registered = true;
    pthread_once(&thread_end_once, make_thread_end_key);
    pthread_setspecific(thread_end_key, &cache);
}

// The class that serves a request of `size` bytes: the smallest that holds it.
unsigned class_serving(std::size_t size) {
    return static_cast<unsigned>(std::bit_width(size - 1)) - smallest_class_bits;
}

// The paths past the first test are functions of their own, so that the calls that only pass
// through to glibc (most of them: small blocks) take no stack frame.
[[gnu::noinline]] void* take(std::size_t size) noexcept {
    const unsigned index = class_serving(size);
    SizeClass& size_class = cache.classes[index];
    if (size_class.count > 0) return size_class.blocks[--size_class.count];
    return __libc_malloc(std::size_t{1} << (index + smallest_class_bits));
}

// A block is kept in the largest class it holds whole, whoever allocated it and how.
[[gnu::noinline]] void give_back(void* block) noexcept {
    const std::size_t usable = malloc_usable_size(block);
    const auto bits = static_cast<unsigned>(std::bit_width(usable)) - 1;
    if (usable >= (std::size_t{1} << smallest_class_bits) && bits <= largest_class_bits &&
        !cache.closed) {
        SizeClass& size_class = cache.classes[bits - smallest_class_bits];
        if (size_class.count < blocks_per_class) {
            if (!cache.registered) register_thread();
            size_class.blocks[size_class.count++] = block;
            return;
        }
    }
    __libc_free(block);
}

bool served_by_a_class(std::size_t size) {
    return size >= smallest_cached && size <= largest_cached;
}

[[gnu::noinline]] void* new_after_failure(std::size_t size) {
    for (;;) {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        if (void* block = served_by_a_class(size) ? take(size) : __libc_malloc(size)) return block;
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
    return served_by_a_class(size) ? take(size) : __libc_malloc(size);
}

extern "C" void free(void* block) noexcept {
    if (block != nullptr) give_back(block);
}

void* operator new(std::size_t size) {
    void* block = served_by_a_class(size) ? take(size) : __libc_malloc(size);
    if (block != nullptr) [[likely]]
        return block;
    return new_after_failure(size);
}

void operator delete(void* block) noexcept { free(block); }

void operator delete(void* block, std::size_t size) noexcept {
    // Allocated at this size, it came from glibc's malloc, never from a class.
    if (size < smallest_cached) return __libc_free(block);
    free(block);
}
