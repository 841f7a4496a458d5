#include "shell/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace shell {
namespace {

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

// Linux 6.1's synchronous collapse into huge pages; older headers do not name it.
#ifdef MADV_COLLAPSE
constexpr int advice_collapse = MADV_COLLAPSE;
#else
constexpr int advice_collapse = 25;
#endif

// The span of heap blocks taken, to be advised as one.
struct Span {
    std::uintptr_t begin = UINTPTR_MAX;
    std::uintptr_t end = 0;
    void add(const void* block, std::size_t bytes) {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        begin = std::min(begin, at);
        end = std::max(end, at + bytes);
    }
};

// Backs the whole 2 MiB pages of `span` with huge pages: marked, so that the kernel faults them in
// whole once they are given back and taken again, and collapsed now, since malloc's headers had
// already faulted a small page into each of them before they could be marked. Only within
// the heap the program break bounds (the one arena grows there): the span may take in heap
// blocks in use between those taken, never another mapping. A heap that glibc had to continue
// in mappings of its own, or a sanitizer's allocator, is left as it is. Errors change nothing.
void back_with_huge_pages(Span span) {
    const auto heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t heap_begin =
        heap_end - std::min<std::uintptr_t>(heap_end, mallinfo2().arena);
    const std::uintptr_t begin = (span.begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = span.end & ~(huge_page - 1);
    if (span.end <= span.begin || span.begin < heap_begin || span.end > heap_end || end <= begin) {
        return;
    }
    void* const at = reinterpret_cast<void*>(begin);
    if (::madvise(at, end - begin, MADV_HUGEPAGE) == 0) ::madvise(at, end - begin, advice_collapse);
}

}  // namespace

void share_one_heap_arena() {
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds instead of glibc's moving ones: an upload's body and picture come from
    // the heap (not a fresh mapping each), and freeing them does not shrink the heap under a
    // load that is about to grow it again. The trim when the process is quiet gives back all
    // but the reserve.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void fill_heap_reserve() {
    // In blocks below the mapping threshold, so that they come from the heap, where the next
    // large allocations are carved from.
    constexpr std::size_t block = std::size_t{1} << 20;
    std::array<char*, heap_reserve_bytes / block> blocks{};
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Span span;
    for (auto& taken : blocks) {
        taken = static_cast<char*>(std::malloc(block));
        if (taken == nullptr) break;
        for (std::size_t at = 0; at < block; at += page) {
            *static_cast<volatile char*>(taken + at) = 0;
        }
        span.add(taken, block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    // Once the blocks are free again: the first collapse takes a fifth of a second or so (the
    // kernel compacts memory to find 2 MiB pages), and uploads that come meanwhile must find the
    // reserve free, not grow the heap beside it. Later fills fault in whole the pages a trim gave
    // back within the marked heap (milliseconds); what the heap grew beyond it is collapsed anew.
    if (huge_pages_allowed()) back_with_huge_pages(span);
}

bool give_back_freed_memory() {
    if (free_heap_bytes() <= heap_reserve_bytes + heap_trim_slack_bytes) return false;
    // Everything free goes back, and the reserve is then faulted in again through malloc itself.
    // A trim that kept a pad at the top of the heap would not do: glibc carves a large block
    // from the best-fitting free block before it touches the top, so the next burst would fault
    // in the blocks given back while the pad sat unused. Taken again through malloc, the
    // reserve is made of the very blocks the next allocations take first. This happens in a
    // quiet moment; the next burst finds its first 64 MiB resident.
    malloc_trim(0);
    fill_heap_reserve();
    return true;
}

bool huge_pages_allowed() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
}

std::size_t free_heap_bytes() { return mallinfo2().fordblks; }

HeapKeeper::HeapKeeper(std::chrono::milliseconds period, double busy_share)
    : period_(period), busy_share_(busy_share), thread_([this] { run(); }) {}

HeapKeeper::~HeapKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HeapKeeper::fill_reserve() {
    {
        std::lock_guard lock(mutex_);
        fill_due_ = true;
    }
    wake_.notify_all();
}

void HeapKeeper::work_done() {
    {
        std::lock_guard lock(mutex_);
        work_due_ = true;
    }
    wake_.notify_all();
}

std::size_t HeapKeeper::trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
}

std::size_t HeapKeeper::wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
}

void HeapKeeper::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || fill_due_ || work_due_; });
        if (stopping_) return;
        ++wakes_;
        if (fill_due_) {
            fill_due_ = false;
            lock.unlock();
            fill_heap_reserve();
            lock.lock();
            continue;
        }
        work_due_ = false;
        if (!trim_once_quiet(lock)) return;
    }
}

bool HeapKeeper::trim_once_quiet(std::unique_lock<std::mutex>& lock) {
    const double busy_limit = busy_share_ * std::chrono::duration<double>(period_).count();
    double cpu_before = process_cpu_seconds();
    while (true) {
        if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return false;
        ++wakes_;
        const double cpu = process_cpu_seconds();
        const bool quiet = cpu - cpu_before <= busy_limit;
        cpu_before = cpu;
        if (quiet) break;
    }
    lock.unlock();
    const bool gave = give_back_freed_memory();
    lock.lock();
    if (gave) ++trims_;
    return true;
}

}  // namespace shell
