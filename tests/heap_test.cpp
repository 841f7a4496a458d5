// The heap's give-back: what a trim keeps is the fixed reserve, what is beyond it goes back, and
// the keeper trims once the process is quiet. Run in a process of its own: it sets the heap up
// the way the service does.

#include "shell/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/smaps.hpp"

namespace {

using testing_support::heap_resident_bytes;

constexpr std::size_t mib = std::size_t{1} << 20;

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Takes `bytes` of heap in 1 MiB blocks (below the mapping threshold), touched, then frees it.
void churn(std::size_t bytes) {
    std::vector<char*> blocks;
    for (std::size_t taken = 0; taken < bytes; taken += mib) {
        auto* block = static_cast<char*>(std::malloc(mib));
        ASSERT_NE(block, nullptr);
        for (std::size_t at = 0; at < mib; at += 4096) block[at] = 1;
        blocks.push_back(block);
    }
    for (char* block : blocks) std::free(block);
}

class Heap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shell::share_one_heap_arena();
        shell::fill_heap_reserve();
    }
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's allocator takes the place of glibc's: there is no heap to trim.
        GTEST_SKIP() << "the sanitizer replaces glibc's allocator";
#endif
    }
};

TEST_F(Heap, TheReserveIsKeptAndWhatIsBeyondItGoesBack) {
    shell::give_back_freed_memory();  // from a trimmed heap
    const std::size_t before = resident_bytes();
    churn(160 * mib);
    ASSERT_GE(resident_bytes(), before + 64 * mib) << "freed memory stays until a trim";

    EXPECT_TRUE(shell::give_back_freed_memory());
    const std::size_t after = resident_bytes();
    EXPECT_LE(after, before + 8 * mib);
    // The reserve itself stays in place, free and resident.
    EXPECT_GE(mallinfo2().fordblks, shell::heap_reserve_bytes);
    EXPECT_LE(mallinfo2().fordblks, shell::heap_reserve_bytes + shell::heap_trim_slack_bytes);
}

// Also after a burst larger than the reserve and the trim that follows it: the blocks given
// back are the ones the next allocations take first, and the reserve must be those.
TEST_F(Heap, ReuseWithinTheReserveFaultsNothingIn) {
    churn(160 * mib);
    shell::give_back_freed_memory();
    const std::size_t before = resident_bytes();
    churn(shell::heap_reserve_bytes / 2);
    EXPECT_LE(resident_bytes(), before + 2 * mib);
}

// The reserve is where uploads land, and it is kept in huge pages where the system allows them:
// at start-up, and still once a trim gave it back and it was faulted in anew. (Whether the
// kernel found 2 MiB pages for it depends on its memory at the time; that the reserve may have
// them does not.)
TEST_F(Heap, TheReserveMayBeBackedWithHugePages) {
    if (!shell::huge_pages_allowed())
        GTEST_SKIP() << "transparent huge pages are off on this system";
    // Less the parts of a 2 MiB page at either end of the reserve.
    const std::size_t reserve_within_huge_pages = shell::heap_reserve_bytes - 4 * mib;
    EXPECT_GE(heap_resident_bytes("/proc/self/smaps", true), reserve_within_huge_pages);
    churn(160 * mib);
    ASSERT_TRUE(shell::give_back_freed_memory());
    EXPECT_GE(heap_resident_bytes("/proc/self/smaps", true), reserve_within_huge_pages);
}

TEST_F(Heap, TheKeeperGivesBackOnceTheProcessIsQuiet) {
    shell::give_back_freed_memory();
    const std::size_t before = resident_bytes();
    shell::HeapKeeper keeper(std::chrono::milliseconds(50));
    churn(160 * mib);
    keeper.work_done();
    // The keeper works on its own thread: this one only waits (a generous time-out only
    // fails a hung keeper).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keeper.trims() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(keeper.trims(), 1u);
    EXPECT_LE(resident_bytes(), before + 8 * mib);
}

// Without work the keeper's thread sleeps: telling it of work wakes it, and it trims once the
// process is quiet; asked to fill the reserve, it does that alone.
TEST_F(Heap, TheKeeperWakesOnlyWhenTold) {
    shell::HeapKeeper keeper(std::chrono::milliseconds(20));
    keeper.fill_reserve();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keeper.wakes() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(keeper.wakes(), 1u) << "filling the reserve is one wake-up";
    EXPECT_EQ(keeper.trims(), 0u);
    churn(160 * mib);
    keeper.work_done();
    while (keeper.trims() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(keeper.trims(), 1u);
}

}  // namespace
