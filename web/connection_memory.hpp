#pragma once
// Memory for what a connection keeps while it lives: the session itself (its timers with it),
// its parser with the request's fields, and its read buffer. It comes from slabs mapped for this
// alone, not from the shared heap.
//
// Why: a wave of thousands of connections, each holding objects that live as long as it does,
// interleaves them in the heap with everything else allocated meanwhile. Once the wave closes,
// every heap page still holds some live byte and a trim can give none of them back. Here, blocks of
// one size share a slab, and a slab whose blocks are all free is unmapped. Two empty slabs per size
// are kept: with one, connections opening and closing at a steady rate across slab boundaries still
// mapped a fresh slab (and faulted its pages in again) every few hundred connections.
//
// Blocks are handed out under a lock per size: a connection takes and gives back a few per
// request (its parser, the fields) and a few per idle spell, never a system call unless a slab is
// mapped or unmapped. Within a loop turn most of them pass from one connection to the next
// without the lock (TurnKeeping).

#include <cstddef>
#include <mutex>
#include <new>

namespace web::detail {

// Blocks of one size, carved from slabs of `slab_bytes` (a power of two, aligned to its size so
// that a block finds its slab by its address). A slab's blocks are taken in order, and only a
// freed block is written to (to link it), so the pages of a slab are touched only as far as
// blocks have been used.
class SlabPool {
public:
    // `block_bytes`: a multiple of `block_alignment`, at most a quarter of `slab_bytes`.
    SlabPool(std::size_t block_bytes, std::size_t slab_bytes);
    ~SlabPool();
    SlabPool(const SlabPool&) = delete;
    SlabPool& operator=(const SlabPool&) = delete;

    // Throws std::bad_alloc when no slab can be mapped.
    void* allocate();
    void deallocate(void* block) noexcept;

    std::size_t block_bytes() const { return block_bytes_; }
    // Slabs mapped now, the kept empty one included.
    std::size_t mapped_slabs() const;
    // Blocks handed out and not given back.
    std::size_t blocks_in_use() const;

    static constexpr std::size_t block_alignment = 16;
    // Empty slabs kept mapped per size.
    static constexpr std::size_t kept_empty = 2;

private:
    struct Slab;

    Slab* map_slab();
    Slab* take_spare();
    void unmap_slab(Slab* slab) noexcept;
    void link(Slab* slab) noexcept;
    void unlink(Slab* slab) noexcept;

    const std::size_t block_bytes_;
    const std::size_t slab_bytes_;
    const std::size_t first_block_;  // offset of the first block, past the slab's header
    mutable std::mutex mutex_;
    Slab* with_room_ = nullptr;  // slabs with a free or never-used block
    Slab* spares_ = nullptr;     // empty slabs kept mapped, linked through `next`
    std::size_t spare_count_ = 0;
    std::size_t mapped_ = 0;
    std::size_t in_use_ = 0;
};

namespace connection_memory {

// The largest object served in small blocks; a read buffer of `buffer_bytes` exactly is served
// too. Other sizes come from the heap.
constexpr std::size_t small_limit = 1024;
constexpr std::size_t buffer_bytes = 64 * 1024;

void* allocate(std::size_t bytes, std::size_t alignment);
void deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept;

// A loop turn of this thread: while one lasts, a block given back is kept for the next taker of
// its size on this thread, without the pool's lock, and with its bytes likely still in the
// cache. A kept connection gives back its parser and read buffer whenever it waits, and the
// next connection of the turn with bytes to read takes them again. What is still kept goes
// back to the pools when the turn ends, so that between turns every block is in its pool (or
// in use) as before. Turns do not nest.
class TurnKeeping {
public:
    TurnKeeping() noexcept;
    ~TurnKeeping();
    TurnKeeping(const TurnKeeping&) = delete;
    TurnKeeping& operator=(const TurnKeeping&) = delete;
};

// Over every size (for tests and measurements): slabs mapped now, sizes that have a slab mapped,
// and blocks handed out and not given back (those kept for a turn count as handed out).
std::size_t mapped_slabs();
std::size_t sizes_mapped();
std::size_t blocks_in_use();

}  // namespace connection_memory

// An allocator over connection memory, for a connection's objects: its session, parser and
// read buffer.
template <class T>
struct ConnectionAllocator {
    using value_type = T;

    ConnectionAllocator() = default;
    template <class U>
    ConnectionAllocator(const ConnectionAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(connection_memory::allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        connection_memory::deallocate(p, n * sizeof(T), alignof(T));
    }

    template <class U>
    bool operator==(const ConnectionAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace web::detail
