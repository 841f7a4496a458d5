// Connection memory: blocks of one size share slabs that are unmapped once empty (a few empty
// slabs are kept), pages are touched only as blocks are used, and sizes outside the pools come from
// the heap; and a wave of idle connections gives its slabs back once it has closed.

#include "web/connection_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/live_server.hpp"
#include "web/parser_slot.hpp"

namespace {
using web::detail::ConnectionAllocator;
using web::detail::SlabPool;
namespace connection_memory = web::detail::connection_memory;

constexpr std::size_t slab_bytes = 64 * 1024;

// How many of the whole pages within [at, at + bytes) are resident.
std::size_t resident_pages(const void* at, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) / page * page;
    if (end <= begin) return 0;
    std::vector<unsigned char> map((end - begin) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, map.data()), 0);
    std::size_t resident = 0;
    for (unsigned char bits : map) resident += bits & 1;
    return resident;
}

TEST(SlabPool, BlocksAreDistinctAlignedAndShareSlabs) {
    SlabPool pool(128, slab_bytes);
    std::set<std::uintptr_t> seen;
    std::vector<void*> blocks;
    for (int i = 0; i < 1500; ++i) {
        void* block = pool.allocate();
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        EXPECT_EQ(at % SlabPool::block_alignment, 0u);
        EXPECT_TRUE(seen.insert(at).second);
        std::memset(block, 0xab, 128);
        blocks.push_back(block);
    }
    // 1500 blocks of 128 bytes take three slabs of 64 KiB (each less its header).
    EXPECT_EQ(pool.mapped_slabs(), 3u);
    EXPECT_EQ(pool.blocks_in_use(), 1500u);
    for (void* block : blocks) pool.deallocate(block);
    EXPECT_EQ(pool.blocks_in_use(), 0u);
    EXPECT_EQ(pool.mapped_slabs(), SlabPool::kept_empty)
        << "the empty slabs kept, the rest unmapped";
}

TEST(SlabPool, AFreedBlockIsTakenAgainBeforeANewSlab) {
    SlabPool pool(512, slab_bytes);
    std::vector<void*> blocks;
    for (int i = 0; i < 127; ++i) blocks.push_back(pool.allocate());
    ASSERT_EQ(pool.mapped_slabs(), 1u);
    void* freed = blocks[40];
    pool.deallocate(freed);
    EXPECT_EQ(pool.allocate(), freed);
    EXPECT_EQ(pool.mapped_slabs(), 1u);
    for (void* block : blocks) pool.deallocate(block);
}

// Opening and closing one connection after another maps nothing: the empty slab is kept.
TEST(SlabPool, AnEmptiedSlabIsKeptForTheNextBlock) {
    SlabPool pool(256, slab_bytes);
    void* first = pool.allocate();
    pool.deallocate(first);
    ASSERT_EQ(pool.mapped_slabs(), 1u);
    for (int i = 0; i < 100; ++i) pool.deallocate(pool.allocate());
    EXPECT_EQ(pool.mapped_slabs(), 1u);
    EXPECT_EQ(pool.blocks_in_use(), 0u);
}

TEST(SlabPool, PagesAreTouchedOnlyAsBlocksAreUsed) {
    constexpr std::size_t block = 64 * 1024;
    SlabPool pool(block, 1024 * 1024);
    auto* used = static_cast<char*>(pool.allocate());
    auto* untouched = static_cast<char*>(pool.allocate());
    used[0] = 1;
    EXPECT_EQ(resident_pages(untouched, block), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(used) % 4096, 0u) << "a buffer takes whole pages";
    EXPECT_EQ(resident_pages(used + 4096, block - 4096), 0u);
    // A freed block keeps its link in its first bytes only.
    pool.deallocate(untouched);
    EXPECT_LE(resident_pages(untouched, block), 1u);
    pool.deallocate(used);
}

TEST(SlabPool, BlocksMayBeFreedOnAnotherThread) {
    SlabPool pool(96, slab_bytes);
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(pool.allocate());
    std::thread([&] {
        for (void* block : blocks) pool.deallocate(block);
    }).join();
    EXPECT_EQ(pool.blocks_in_use(), 0u);
    EXPECT_EQ(pool.mapped_slabs(), SlabPool::kept_empty);
}

// A connection's parser block outlives the parser: the next request's parser takes the same
// block, and only giving it back returns it to the pool.
TEST(ConnectionMemory, AParserSlotKeepsItsBlockBetweenParsers) {
    const std::size_t before = connection_memory::blocks_in_use();
    {
        web::detail::ParserSlot slot;
        const web::detail::RequestParser* first = &slot.make();
        EXPECT_EQ(connection_memory::blocks_in_use(), before + 1);
        slot.reset();
        EXPECT_FALSE(slot);
        EXPECT_TRUE(slot.holds_block());
        EXPECT_EQ(&slot.make(), first);
        EXPECT_EQ(&slot.make(), first);
        EXPECT_EQ(connection_memory::blocks_in_use(), before + 1);
        slot.give_back();
        EXPECT_FALSE(slot);
        EXPECT_EQ(connection_memory::blocks_in_use(), before);
        slot.make();
    }
    EXPECT_EQ(connection_memory::blocks_in_use(), before);
}

// Which sizes the connection pools serve: small objects and read buffers of the usual size.
TEST(ConnectionMemory, SmallObjectsAndReadBuffersComeFromSlabs) {
    struct Case {
        std::size_t bytes;
        bool from_slabs;
    };
    const Case cases[] = {
        {1, true},
        {96, true},
        {528, true},
        {connection_memory::small_limit, true},
        {connection_memory::small_limit + 1, false},
        {connection_memory::buffer_bytes, true},
        {connection_memory::buffer_bytes + 16, false},
        {3 * connection_memory::buffer_bytes, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = connection_memory::mapped_slabs();
        // Each size served from slabs is a pool of its own, untouched before: it maps a slab.
        std::vector<void*> blocks;
        for (int i = 0; i < 20; ++i) blocks.push_back(connection_memory::allocate(c.bytes, 8));
        for (void* block : blocks) std::memset(block, 0x5a, c.bytes);
        const bool mapped = connection_memory::mapped_slabs() > before;
        EXPECT_EQ(mapped, c.from_slabs) << c.bytes << " bytes";
        for (void* block : blocks) connection_memory::deallocate(block, c.bytes, 8);
    }
}

// Within a loop turn a block given back waits for the next taker of its size on that thread;
// what no one took is back in its pool when the turn ends, and nothing is kept outside a turn.
TEST(ConnectionMemory, ATurnKeepsWhatItsConnectionsGiveBackForEachOther) {
    const std::size_t before = connection_memory::blocks_in_use();
    const std::size_t sizes[] = {48, 800, connection_memory::buffer_bytes};
    for (const std::size_t bytes : sizes) {
        void* given = connection_memory::allocate(bytes, 8);
        void* other = connection_memory::allocate(bytes, 8);
        {
            const connection_memory::TurnKeeping turn;
            connection_memory::deallocate(given, bytes, 8);
            EXPECT_EQ(connection_memory::allocate(bytes, 8), given) << bytes;
            connection_memory::deallocate(given, bytes, 8);
            // One block per size is kept: the second goes back to its pool at once.
            connection_memory::deallocate(other, bytes, 8);
            EXPECT_EQ(connection_memory::blocks_in_use(), before + 1) << bytes;
        }
        EXPECT_EQ(connection_memory::blocks_in_use(), before) << bytes;
        // Outside a turn a block goes straight back, and one kept in a turn is not handed out.
        void* again = connection_memory::allocate(bytes, 8);
        connection_memory::deallocate(again, bytes, 8);
        EXPECT_EQ(connection_memory::blocks_in_use(), before) << bytes;
    }
    // Sizes the pools do not serve are not kept either.
    {
        const connection_memory::TurnKeeping turn;
        void* large = connection_memory::allocate(connection_memory::small_limit + 1, 8);
        connection_memory::deallocate(large, connection_memory::small_limit + 1, 8);
        EXPECT_EQ(connection_memory::blocks_in_use(), before);
    }
}

TEST(ConnectionMemory, AnAllocatorForSharedObjects) {
    struct Thing {
        char bytes[300];
        int value;
    };
    auto made = std::allocate_shared<Thing>(ConnectionAllocator<Thing>(), Thing{{}, 7});
    std::weak_ptr<Thing> watch = made;
    EXPECT_EQ(made->value, 7);
    made.reset();
    EXPECT_TRUE(watch.expired());
}

// Opens `count` connections, each answered once and kept, and calls `while_open`; then closes
// them and waits until the server has let go of every block they held.
template <class WhileOpen>
void wave(unsigned short port, int count, WhileOpen while_open) {
    std::vector<std::unique_ptr<testing_support::Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<testing_support::Client>(port));
        clients.back()->send("GET /api/status HTTP/1.1\r\nHost: test\r\n\r\n");
        ASSERT_EQ(clients.back()->read().status, 200u);
    }
    while_open();
    clients.clear();
    // The server sees the connections end on its own threads; the time-out only fails a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connection_memory::blocks_in_use() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(connection_memory::blocks_in_use(), 0u);
}

// Connections answered and kept idle hold blocks of connection memory; once they have all
// closed, every slab they took is unmapped again, but those kept empty per size.
TEST(ConnectionMemory, ClosedConnectionsGiveTheirSlabsBack) {
    auto server = testing_support::serve_service();
    const auto port = server->port();
    for (int round = 0; round < 2; ++round) {
        std::size_t open = 0;
        wave(port, 300, [&] { open = connection_memory::mapped_slabs(); });
        // 300 sessions alone take three slabs of one size.
        EXPECT_GE(open, connection_memory::sizes_mapped() + 2) << "round " << round;
        const std::size_t after = connection_memory::mapped_slabs();
        EXPECT_LT(after, open) << "round " << round;
        EXPECT_LE(after, connection_memory::sizes_mapped() * SlabPool::kept_empty)
            << "round " << round;
    }
}

}  // namespace
