#pragma once
// How the process gives memory back. Uploads and decoded pictures take megabytes each; glibc
// keeps freed memory in its arenas, and reusing it there is what keeps uploads fast (a fresh
// mapping per upload costs more in page faults than the decoding on this kind of machine).
// So freed memory stays while the service is busy, and once it has been quiet for a moment
// goes back to the system, all but a fixed reserve: a burst of uploads that starts after a
// quiet spell finds that much heap already in place instead of faulting it in page by page,
// which would hold up every other request of the I/O thread doing it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace shell {

// The heap kept resident when the rest goes back: the bodies and the decoder's working memory of
// a few large uploads at once (a 12-megapixel PNG of 14 MB takes about 30 MiB of heap while it
// is read and decoded; its decoded matrix, above the mapping threshold, is a mapping of its own).
constexpr std::size_t heap_reserve_bytes = std::size_t{64} << 20;
// Free heap beyond the reserve that is worth a trim. A trim faults the reserve in again (tens of
// milliseconds of CPU): the small free blocks a few requests leave behind must not set one off.
constexpr std::size_t heap_trim_slack_bytes = std::size_t{4} << 20;

// To be called first in main, before any thread starts: every thread allocates from the one
// main arena, the only one whose free space a trim hands back whole.
void share_one_heap_arena();

// Faults the reserve in: once at start-up (by the keeper, once the listener answers), and again
// after each trim. Where the system allows transparent huge pages (not "never"), the reserve is
// backed with 2 MiB pages: the bodies and decoded pictures of uploads land in it, and the
// decoder walks through them in 4 KiB pages at a TLB miss each, which under a hypervisor's
// nested page tables costs a 1280x720 upload 1 to 2 % of its CPU
// (docs/decisions/huge-page-reserve.md). Best effort: a kernel without them, or without 2 MiB
// pages to spare, leaves the reserve in small pages.
void fill_heap_reserve();

// Whether the system's transparent huge page setting is "always" or "madvise": an operator's
// "never" (or a kernel without them) is kept, although a collapse on request would ignore it.
bool huge_pages_allowed();

// Returns the heap's free memory to the system, all but the reserve. False, and nothing done,
// when the heap's free memory (given back or not) is within the reserve and the slack.
bool give_back_freed_memory();

// Free heap memory, in bytes, as the allocator counts it (pages already given back included).
std::size_t free_heap_bytes();

// The heap's housekeeping, on a thread of its own that sleeps until there is some: it fills the
// reserve when asked (at start-up, off the path of the first request), and after work that may
// have left freed memory behind, gives it back once the process has been quiet for a whole
// period (it used less than `busy_share` of one core's time over the period). An idle process
// never wakes it.
class HeapKeeper {
public:
    explicit HeapKeeper(std::chrono::milliseconds period = std::chrono::seconds(1),
                        double busy_share = 0.02);
    ~HeapKeeper();
    HeapKeeper(const HeapKeeper&) = delete;
    HeapKeeper& operator=(const HeapKeeper&) = delete;

    // Faults the reserve in, on the keeper's thread.
    void fill_reserve();
    // Work was done that may have left freed memory behind (a quiet spell of the worker pool
    // after uploads, say). Any thread may tell it.
    void work_done();

    // How many trims gave memory back so far, and how often the keeper's thread woke.
    std::size_t trims() const;
    std::size_t wakes() const;

private:
    void run();
    // Waits, with the lock held, for a quiet period, then gives back; false when stopping.
    bool trim_once_quiet(std::unique_lock<std::mutex>& lock);

    std::chrono::milliseconds period_;
    double busy_share_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool fill_due_ = false;
    bool work_due_ = false;
    std::size_t trims_ = 0;
    std::size_t wakes_ = 0;
    std::thread thread_;
};

}  // namespace shell
