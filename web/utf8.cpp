#include "web/utf8.hpp"

#include <cstdint>

namespace web {

// The ranges of the second byte are what exclude overlong forms (E0, F0), surrogates (ED)
// and code points above U+10FFFF (F4, F5..FF).
std::size_t well_formed(std::string_view text, std::size_t pos, std::size_t& invalid) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    invalid = 1;
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) {
            invalid = k;
            return 0;
        }
        const std::uint8_t b = byte(pos + k);
        if (b < low || b > high) {
            invalid = k;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

namespace {

// The offset of the first ill-formed byte, or text.size().
std::size_t valid_prefix(std::string_view text) {
    std::size_t pos = 0, invalid = 0;
    while (pos < text.size()) {
        if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t length = well_formed(text, pos, invalid);
        if (length == 0) return pos;
        pos += length;
    }
    return pos;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
    std::size_t pos = valid_prefix(text);
    if (pos == text.size()) return std::string(text);

    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + replacement.size());
    out.append(text.substr(0, pos));
    std::size_t invalid = 0;
    while (pos < text.size()) {
        const std::size_t length = well_formed(text, pos, invalid);
        if (length == 0) {
            out.append(replacement);
            pos += invalid;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

}  // namespace web
