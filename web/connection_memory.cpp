#include "web/connection_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <utility>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#define BRELVO_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define BRELVO_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define BRELVO_POISON(at, bytes) ((void)(at), (void)(bytes))
#define BRELVO_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace web::detail {

struct SlabPool::Slab {
    Slab* prev = nullptr;
    Slab* next = nullptr;
    void* free = nullptr;    // freed blocks, each linked through its first bytes
    std::size_t used = 0;    // blocks handed out
    std::size_t carved = 0;  // offset of the first block never handed out
    bool with_room = false;  // on the list of slabs with room
    bool from_heap = false;  // not a mapping of its own (see map_slab)
};

namespace {

constexpr std::size_t page_bytes = 4096;

constexpr std::size_t round_up(std::size_t bytes, std::size_t to) {
    return (bytes + to - 1) / to * to;
}

}  // namespace

SlabPool::SlabPool(std::size_t block_bytes, std::size_t slab_bytes)
    : block_bytes_(block_bytes),
      slab_bytes_(slab_bytes),
      // Blocks of a page or more start on a page, so that each takes whole pages of its own.
      first_block_(block_bytes >= page_bytes ? page_bytes
                                             : round_up(sizeof(Slab), block_alignment)) {
    assert(block_bytes % block_alignment == 0 && block_bytes >= sizeof(void*));
    assert((slab_bytes & (slab_bytes - 1)) == 0 && block_bytes * 4 <= slab_bytes);
}

SlabPool::~SlabPool() {
    // Only an empty pool is destroyed (connection memory itself lives as long as the process).
    assert(in_use_ == 0);
    while (with_room_ != nullptr) {
        Slab* slab = with_room_;
        unlink(slab);
        unmap_slab(slab);
    }
    while (spares_ != nullptr) unmap_slab(std::exchange(spares_, spares_->next));
}

// Mapped at twice the size and cut down to an aligned slab: a block's slab is its address with
// the low bits cleared. The pages are touched only as blocks are handed out. When the address
// space has no room for a mapping (a limit on it, which the heap's free memory may have filled),
// the slab is taken from the heap, as the connection's objects were before they had slabs.
SlabPool::Slab* SlabPool::map_slab() {
    void* start = nullptr;
    bool from_heap = false;
    void* mapped = ::mmap(nullptr, 2 * slab_bytes_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED) {
        const auto at = reinterpret_cast<std::uintptr_t>(mapped);
        const auto aligned = round_up(at, slab_bytes_);
        if (aligned != at) ::munmap(mapped, aligned - at);
        const auto tail = at + 2 * slab_bytes_ - (aligned + slab_bytes_);
        if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + slab_bytes_), tail);
        start = reinterpret_cast<void*>(aligned);
    } else {
        start = std::aligned_alloc(slab_bytes_, slab_bytes_);
        if (start == nullptr) throw std::bad_alloc();
        from_heap = true;
    }
    ++mapped_;
    auto* slab = new (start) Slab;
    slab->carved = first_block_;
    slab->from_heap = from_heap;
    return slab;
}

void SlabPool::unmap_slab(Slab* slab) noexcept {
    --mapped_;
    BRELVO_UNPOISON(slab, slab_bytes_);
    if (slab->from_heap) {
        std::free(slab);
    } else {
        ::munmap(slab, slab_bytes_);
    }
}

void SlabPool::link(Slab* slab) noexcept {
    slab->with_room = true;
    slab->prev = nullptr;
    slab->next = with_room_;
    if (with_room_ != nullptr) with_room_->prev = slab;
    with_room_ = slab;
}

void SlabPool::unlink(Slab* slab) noexcept {
    slab->with_room = false;
    if (slab->prev != nullptr) slab->prev->next = slab->next;
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    if (with_room_ == slab) with_room_ = slab->next;
    slab->prev = slab->next = nullptr;
}

void* SlabPool::allocate() {
    std::lock_guard lock(mutex_);
    if (with_room_ == nullptr) link(take_spare());
    Slab* slab = with_room_;
    char* block;
    if (slab->free != nullptr) {
        block = static_cast<char*>(slab->free);
        BRELVO_UNPOISON(block, block_bytes_);
        slab->free = *reinterpret_cast<void**>(block);
    } else {
        block = reinterpret_cast<char*>(slab) + slab->carved;
        slab->carved += block_bytes_;
    }
    ++slab->used;
    ++in_use_;
    if (slab->free == nullptr && slab->carved + block_bytes_ > slab_bytes_) unlink(slab);
    return block;
}

void SlabPool::deallocate(void* block) noexcept {
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) &
                                         ~(static_cast<std::uintptr_t>(slab_bytes_) - 1));
    std::lock_guard lock(mutex_);
    *static_cast<void**>(block) = slab->free;
    BRELVO_POISON(static_cast<char*>(block) + sizeof(void*), block_bytes_ - sizeof(void*));
    slab->free = block;
    --slab->used;
    --in_use_;
    if (!slab->with_room) link(slab);
    if (slab->used != 0) return;
    unlink(slab);
    if (spare_count_ < kept_empty) {
        slab->next = spares_;
        spares_ = slab;
        ++spare_count_;
    } else {
        unmap_slab(slab);
    }
}

SlabPool::Slab* SlabPool::take_spare() {
    if (spares_ == nullptr) return map_slab();
    --spare_count_;
    Slab* slab = std::exchange(spares_, spares_->next);
    slab->next = nullptr;
    return slab;
}

std::size_t SlabPool::mapped_slabs() const {
    std::lock_guard lock(mutex_);
    return mapped_;
}

std::size_t SlabPool::blocks_in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

namespace connection_memory {
namespace {

constexpr std::size_t step = SlabPool::block_alignment;
constexpr std::size_t small_classes = small_limit / step;
// Small blocks, in steps of 16 bytes: a slab holds a hundred sessions, or six hundred waits.
constexpr std::size_t small_slab_bytes = 64 * 1024;
// Read buffers: fifteen per slab (the slab's header takes the first block's place).
constexpr std::size_t buffer_slab_bytes = 1024 * 1024;

struct Pools {
    Pools() {
        for (std::size_t i = 0; i < small_classes; ++i) {
            small[i] = new SlabPool((i + 1) * step, small_slab_bytes);
        }
    }
    std::array<SlabPool*, small_classes> small{};
    SlabPool* buffers = new SlabPool(buffer_bytes, buffer_slab_bytes);
};

// Made on first use and never destroyed: a connection torn down late in the process's exit
// still gives its blocks back to a live pool.
Pools& pools() {
    static Pools* made = new Pools;
    return *made;
}

constexpr std::size_t pool_count = small_classes + 1;

std::size_t pool_index(std::size_t bytes, std::size_t alignment) {
    if (alignment > step) return pool_count;
    if (bytes <= small_limit) return bytes == 0 ? 0 : (bytes - 1) / step;
    if (bytes == buffer_bytes) return small_classes;
    return pool_count;
}

SlabPool& pool_at(std::size_t index) {
    return index == small_classes ? *pools().buffers : *pools().small[index];
}

// One block per size, kept for the turn under way. Trivially destructible, so that a block
// given back late in a thread's exit still finds it (with no turn under way).
struct Kept {
    bool turn = false;
    std::array<void*, pool_count> blocks{};
    // Sizes that have had a block kept this turn (it may have been taken again since).
    std::array<std::uint64_t, (pool_count + 63) / 64> sizes{};
};
thread_local Kept kept;

}  // namespace

TurnKeeping::TurnKeeping() noexcept { kept.turn = true; }

TurnKeeping::~TurnKeeping() {
    kept.turn = false;
    for (std::size_t word = 0; word < kept.sizes.size(); ++word) {
        for (std::uint64_t bits = std::exchange(kept.sizes[word], 0); bits != 0; bits &= bits - 1) {
            const std::size_t index = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            void* block = std::exchange(kept.blocks[index], nullptr);
            if (block == nullptr) continue;  // taken again since
            SlabPool& pool = pool_at(index);
            BRELVO_UNPOISON(block, pool.block_bytes());
            pool.deallocate(block);
        }
    }
}

void* allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t index = pool_index(bytes, alignment);
    if (index < pool_count) {
        if (void* block = std::exchange(kept.blocks[index], nullptr)) {
            BRELVO_UNPOISON(block, pool_at(index).block_bytes());
            return block;
        }
        return pool_at(index).allocate();
    }
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    return ::operator new(bytes);
}

void deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept {
    const std::size_t index = pool_index(bytes, alignment);
    if (index < pool_count) {
        SlabPool& pool = pool_at(index);
        if (kept.turn && kept.blocks[index] == nullptr) {
            BRELVO_POISON(block, pool.block_bytes());
            kept.blocks[index] = block;
            kept.sizes[index / 64] |= std::uint64_t{1} << (index % 64);
            return;
        }
        return pool.deallocate(block);
    }
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        return ::operator delete(block, bytes, std::align_val_t(alignment));
    }
    ::operator delete(block, bytes);
}

std::size_t mapped_slabs() {
    std::size_t mapped = pools().buffers->mapped_slabs();
    for (const SlabPool* pool : pools().small) mapped += pool->mapped_slabs();
    return mapped;
}

std::size_t sizes_mapped() {
    std::size_t sizes = pools().buffers->mapped_slabs() != 0 ? 1 : 0;
    for (const SlabPool* pool : pools().small) sizes += pool->mapped_slabs() != 0 ? 1 : 0;
    return sizes;
}

std::size_t blocks_in_use() {
    std::size_t in_use = pools().buffers->blocks_in_use();
    for (const SlabPool* pool : pools().small) in_use += pool->blocks_in_use();
    return in_use;
}

}  // namespace connection_memory
}  // namespace web::detail
