// The per-thread cache of mid-size heap blocks, linked into this test as into the program. glibc
// counts a block the cache keeps as in use, so the heap's own count of bytes in use shows what
// the cache holds. Each case runs on a thread of its own, whose cache starts empty.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// One arena, as in the service, so that the count below covers every thread's blocks.
const bool one_arena = mallopt(M_ARENA_MAX, 1) == 1;

std::size_t bytes_in_use() { return mallinfo2().uordblks; }

void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

// glibc's chunk for a block: its usable bytes and the size word before them.
std::size_t chunk_of(void* block) { return malloc_usable_size(block) + sizeof(std::size_t); }

// Frees `blocks` in their order: the bytes that went back to the heap rather than to the cache.
std::size_t freed_to_heap(const std::vector<void*>& blocks) {
    const std::size_t before = bytes_in_use();
    for (void* block : blocks) std::free(block);
    return before - bytes_in_use();
}

// A block is handed out again for a request it holds whole with less than half to spare.
TEST(HeapBlockCache, AFreedMidSizeBlockIsHandedToTheNextRequestItFits) {
    ASSERT_TRUE(one_arena);
    struct Case {
        std::size_t freed;
        std::size_t asked;
        bool same;
    };
    const Case cases[] = {
        {1025, 1025, true},  {2000, 2000, true}, {2000, 1500, true},   {2000, 2100, false},
        {4000, 1900, false}, {4000, 2100, true}, {20000, 12000, true}, {65000, 65000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freed << " freed, " << c.asked << " asked");
        on_new_thread([&c] {
            void* block = std::malloc(c.freed);
            ASSERT_NE(block, nullptr);
            std::memset(block, 0x5a, c.freed);
            const std::size_t before = bytes_in_use();
            std::free(block);
            EXPECT_EQ(bytes_in_use(), before) << "the block went back to the heap";
            void* again = std::malloc(c.asked);
            EXPECT_EQ(again == block, c.same);
            EXPECT_GE(malloc_usable_size(again), c.asked);
            std::free(again);
        });
    }
}

TEST(HeapBlockCache, BlocksOf64KiBAndMoreGoBackToTheHeap) {
    ASSERT_TRUE(one_arena);
    for (const std::size_t size : {65536, 100000}) {
        SCOPED_TRACE(size);
        on_new_thread([size] {
            void* block = std::malloc(size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(freed_to_heap({block}), chunk_of(block));
        });
    }
}

TEST(HeapBlockCache, AThreadKeepsSixteenBlocksAndTheOldestGoBackFirst) {
    ASSERT_TRUE(one_arena);
    on_new_thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 18; ++i) blocks.push_back(std::malloc(2000));
        const std::size_t chunk = chunk_of(blocks[0]);
        EXPECT_EQ(freed_to_heap(blocks), 2 * chunk) << "all but sixteen go back";
        std::set<void*> kept(blocks.begin() + 2, blocks.end());
        std::set<void*> taken;
        for (int i = 0; i < 16; ++i) taken.insert(std::malloc(2000));
        EXPECT_EQ(taken, kept);
        for (void* block : taken) std::free(block);
    });
}

TEST(HeapBlockCache, AThreadKeeps256KiBAtMost) {
    ASSERT_TRUE(one_arena);
    on_new_thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 5; ++i) blocks.push_back(std::malloc(60000));
        const std::size_t chunk = chunk_of(blocks[0]);
        EXPECT_EQ(freed_to_heap(blocks), chunk) << "four of 60,000 bytes fit, five do not";
        void* again = std::malloc(60000);
        EXPECT_NE(again, blocks[0]) << "the oldest went back";
        std::free(again);
    });
}

TEST(HeapBlockCache, ABlockIsKeptByTheThreadThatFreesItAndByNoOther) {
    ASSERT_TRUE(one_arena);
    void* block = std::malloc(8000);
    ASSERT_NE(block, nullptr);
    std::mutex step;
    std::condition_variable turn;
    bool freed = false;
    bool done = false;
    void* taken_there = nullptr;
    std::thread other([&] {
        std::unique_lock lock(step);
        std::free(block);
        freed = true;
        turn.notify_all();
        turn.wait(lock, [&] { return done; });
        taken_there = std::malloc(8000);
        std::free(taken_there);
    });
    {
        std::unique_lock lock(step);
        turn.wait(lock, [&] { return freed; });
        void* taken_here = std::malloc(8000);
        EXPECT_NE(taken_here, block) << "a block another thread keeps was handed out here";
        std::free(taken_here);
        done = true;
        turn.notify_all();
    }
    other.join();
    EXPECT_EQ(taken_there, block);
}

TEST(HeapBlockCache, AThreadGivesWhatItKeptBackToTheHeapWhenItEnds) {
    ASSERT_TRUE(one_arena);
    const std::size_t before = bytes_in_use();
    std::size_t held = 0;
    on_new_thread([&held, before] {
        std::vector<void*> blocks;
        for (int i = 0; i < 4; ++i) blocks.push_back(std::malloc(60000));
        for (void* block : blocks) std::free(block);
        held = bytes_in_use() - before;
    });
    EXPECT_GE(held, std::size_t{234} << 10) << "the thread kept less than it may";
    EXPECT_LT(bytes_in_use(), before + (std::size_t{16} << 10));
}

// However a block was allocated, it is kept and handed out for a request of its usable size.
TEST(HeapBlockCache, BlocksFromCallocReallocAlignedAllocAndNewAreKept) {
    ASSERT_TRUE(one_arena);
    struct Source {
        const char* name;
        std::function<void*()> allocate;
        std::function<void(void*)> release;
    };
    const auto free_it = [](void* block) { std::free(block); };
    const std::vector<Source> sources = {
        {"calloc", [] { return std::calloc(1, 5000); }, free_it},
        {"realloc", [] { return std::realloc(std::malloc(3000), 12000); }, free_it},
        {"aligned_alloc", [] { return std::aligned_alloc(4096, 8192); }, free_it},
        {"malloc", [] { return std::malloc(3000); }, free_it},
        {"operator new", [] { return ::operator new(20000); },
         [](void* block) { ::operator delete(block); }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        on_new_thread([&source] {
            void* block = source.allocate();
            ASSERT_NE(block, nullptr);
            const std::size_t usable = malloc_usable_size(block);
            source.release(block);
            void* again = std::malloc(usable);
            EXPECT_EQ(again, block);
            std::memset(again, 0x5a, usable);
            std::free(again);
        });
    }
}

// Threads allocating, growing and freeing blocks of every size up to past the largest kept, a
// third of them freed by another thread: no block is ever handed to two owners at once, and each
// holds what its owner wrote until it is freed.
TEST(HeapBlockCache, BlocksPassedBetweenThreadsKeepTheirContents) {
    ASSERT_TRUE(one_arena);
    struct Block {
        unsigned char* bytes;
        std::size_t size;
        unsigned char mark;
    };
    const auto fill = [](Block& block) { std::memset(block.bytes, block.mark, block.size); };
    const auto intact = [](const Block& block) {
        for (std::size_t i = 0; i < block.size; ++i) {
            if (block.bytes[i] != block.mark) return false;
        }
        return true;
    };
    std::mutex handed_mutex;
    std::vector<Block> handed;  // freed by whichever thread takes them
    std::atomic<int> damaged = 0;
    const auto work = [&](unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> size_of(1, 70000);
        std::vector<Block> mine;
        for (int step = 0; step < 20000; ++step) {
            const unsigned choice = random() % 8;
            if (choice < 4 || mine.empty()) {
                Block block{nullptr, size_of(random), static_cast<unsigned char>(random())};
                block.bytes = static_cast<unsigned char*>(std::malloc(block.size));
                ASSERT_NE(block.bytes, nullptr);
                fill(block);
                mine.push_back(block);
                continue;
            }
            const std::size_t at = random() % mine.size();
            Block block = mine[at];
            mine[at] = mine.back();
            mine.pop_back();
            if (!intact(block)) ++damaged;
            if (choice == 4) {
                block.size = size_of(random);
                block.bytes = static_cast<unsigned char*>(std::realloc(block.bytes, block.size));
                ASSERT_NE(block.bytes, nullptr);
                fill(block);
                mine.push_back(block);
            } else if (choice == 5) {
                std::lock_guard lock(handed_mutex);
                handed.push_back(block);
            } else {
                std::free(block.bytes);
                std::lock_guard lock(handed_mutex);
                if (!handed.empty()) {
                    Block theirs = handed.back();
                    handed.pop_back();
                    if (!intact(theirs)) ++damaged;
                    std::free(theirs.bytes);
                }
            }
        }
        for (const Block& block : mine) {
            if (!intact(block)) ++damaged;
            std::free(block.bytes);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed) threads.emplace_back(work, seed);
    for (std::thread& thread : threads) thread.join();
    for (const Block& block : handed) {
        if (!intact(block)) ++damaged;
        std::free(block.bytes);
    }
    EXPECT_EQ(damaged, 0);
}

}  // namespace
