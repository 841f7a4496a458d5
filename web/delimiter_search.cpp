#include "web/delimiter_search.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WEB_BLOCKWISE_SEARCH 1
#endif

namespace web {
namespace {

constexpr std::size_t npos = std::string_view::npos;

#ifdef WEB_BLOCKWISE_SEARCH
// Of the 32 positions from `block` on, those where the delimiter's first two bytes and its
// last one stand, as bits.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t candidates(
    const char* block, std::string_view delimiter) {
    const __m256i first =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)),
                          _mm256_set1_epi8(delimiter[0]));
    const __m256i second =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 1)),
                          _mm256_set1_epi8(delimiter[1]));
    const __m256i final = _mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + delimiter.size() - 1)),
        _mm256_set1_epi8(delimiter.back()));
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(first, second), final)));
}

// From `at` on, 64 positions at a time while they fit before `last` (the last position a
// delimiter can start at); each candidate is compared, and a failed comparison reads no
// further than the delimiter's length. Returns the delimiter's position, or npos with `at`
// left at the first position not yet looked at.
__attribute__((target("avx2"))) std::size_t search_blocks(const char* body, std::size_t last,
                                                          std::string_view delimiter,
                                                          std::size_t& at) {
    for (; at + 63 <= last; at += 64) {
        const char* block = body + at;
        const std::uint64_t found =
            candidates(block, delimiter) | std::uint64_t{candidates(block + 32, delimiter)} << 32;
        for (std::uint64_t mask = found; mask != 0; mask &= mask - 1) {
            const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
            if (block[bit + 2] == delimiter[2] &&
                std::memcmp(block + bit + 3, delimiter.data() + 3, delimiter.size() - 4) == 0) {
                return at + bit;
            }
        }
    }
    return npos;
}

bool blockwise_search_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

}  // namespace

std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
#ifdef WEB_BLOCKWISE_SEARCH
    if (delimiter.size() >= 4 && body.size() >= delimiter.size() && from <= body.size() &&
        blockwise_search_available()) {
        const std::size_t found =
            search_blocks(body.data(), body.size() - delimiter.size(), delimiter, from);
        if (found != npos) return found;
    }
#endif
    // What is too short for a block, and the tail after the last block.
    return detail::find_delimiter_bytewise(body, delimiter, from);
}

namespace detail {

std::size_t find_delimiter_bytewise(std::string_view body, std::string_view delimiter,
                                    std::size_t from) {
    const std::size_t size = delimiter.size();
    if (size == 0) return from <= body.size() ? from : npos;
    if (body.size() < size) return npos;
    const std::size_t last = body.size() - size;
    const char* const data = body.data();
    while (from <= last) {
        const void* hit = std::memchr(data + from, delimiter[0], last + 1 - from);
        if (hit == nullptr) return npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        // The last byte first: after the first, it is the one a near miss is least likely
        // to share.
        if (data[at + size - 1] == delimiter[size - 1] &&
            std::memcmp(data + at + 1, delimiter.data() + 1, size - 1) == 0) {
            return at;
        }
        from = at + 1;
    }
    return npos;
}

}  // namespace detail
}  // namespace web
