#pragma once
// UTF-8 well-formedness, shared by the form decoders (which replace what is ill-formed) and the
// printing of request text (which escapes it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The length of the well-formed UTF-8 sequence starting at text[pos], or 0 when there is none.
// On 0, `invalid` is set to the length of the maximal subpart to replace: the longest prefix
// that could still have begun a well-formed sequence, and never less than one byte.
std::size_t well_formed(std::string_view text, std::size_t pos, std::size_t& invalid);

// `text` with every maximal ill-formed subpart (as well_formed measures it) replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The code point of one well-formed sequence (as well_formed measured it).
constexpr char32_t code_point(std::string_view sequence) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sequence[i]); };
    switch (sequence.size()) {
        case 1:
            return byte(0);
        case 2:
            return char32_t(byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        case 3:
            return char32_t(byte(0) & 0x0Fu) << 12 | char32_t(byte(1) & 0x3Fu) << 6 |
                   (byte(2) & 0x3Fu);
        default:
            return char32_t(byte(0) & 0x07u) << 18 | char32_t(byte(1) & 0x3Fu) << 12 |
                   char32_t(byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
    }
}

// C0, DEL and C1.
constexpr bool is_control(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Characters that rearrange what a terminal shows without being controls: the line and
// paragraph separators (U+2028, U+2029), the bidirectional embeddings and overrides
// (U+202A..U+202E) and isolates (U+2066..U+2069).
constexpr bool is_layout_control(char32_t point) {
    return (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

static_assert(code_point("\xE2\x80\xAE") == 0x202E && code_point("\xC2\x85") == 0x85);
static_assert(code_point("\xF0\x9F\x93\xB7") == 0x1F4F7);

}  // namespace web
