// Byte-literal rendering. Request and response bodies can be large: into a string, the literal
// is sized exactly first and then written through a raw pointer; into a record, it is written
// block by block into the record's own buffer, which hands full chunks on. Both passes look at
// eight bytes at a time: a word without any byte that needs an escape is counted or copied
// whole, and only words holding an escape are taken byte by byte.

#include <array>
#include <cstdint>
#include <cstring>

#include "shell/console/console_log.hpp"

namespace console {
namespace {

// How one byte appears inside the literal: itself, or an escape of two or four characters.
struct Rendering {
    std::array<char, 4> text{};
    unsigned char size = 0;
};

using RenderingTable = std::array<Rendering, 256>;

constexpr RenderingTable make_table(char quote) {
    constexpr char hex[] = "0123456789abcdef";
    RenderingTable table{};
    for (unsigned value = 0; value < 256; ++value) {
        Rendering& r = table[value];
        const char c = static_cast<char>(value);
        auto escape = [&r](char letter) {
            r.text = {'\\', letter, '\0', '\0'};
            r.size = 2;
        };
        if (c == '\\' || c == quote) {
            escape(c);
        } else if (c == '\t') {
            escape('t');
        } else if (c == '\n') {
            escape('n');
        } else if (c == '\r') {
            escape('r');
        } else if (value < 0x20 || value >= 0x7f) {
            r.text = {'\\', 'x', hex[value >> 4], hex[value & 0xf]};
            r.size = 4;
        } else {
            r.text = {c, '\0', '\0', '\0'};
            r.size = 1;
        }
    }
    return table;
}

constexpr RenderingTable single_quoted = make_table('\'');
constexpr RenderingTable double_quoted = make_table('"');

// Word-at-a-time test for bytes that need an escape. Each helper sets the high bit of exactly
// the bytes it is about: the low seven bits are isolated before any addition, so no carry
// crosses into the neighbouring byte.
using Word = std::uint64_t;
constexpr Word ones = 0x0101010101010101u;
constexpr Word high_bits = 0x8080808080808080u;
constexpr Word low_bits = ~high_bits;

constexpr Word zero_bytes(Word w) { return ~(((w & low_bits) + low_bits) | w) & high_bits; }

constexpr Word escape_bytes(Word w, char quote) {
    const Word below_space = ~(((w & low_bits) + ones * 0x60) | w) & high_bits;
    const Word delete_or_high = (w | ((w & low_bits) + ones)) & high_bits;
    const Word backslash = zero_bytes(w ^ (ones * '\\'));
    const Word quotes = zero_bytes(w ^ (ones * static_cast<unsigned char>(quote)));
    return below_space | delete_or_high | backslash | quotes;
}

constexpr std::size_t word_size = sizeof(Word);

// Only whether a word holds an escape matters, never where: byte order is irrelevant.
Word load(const unsigned char* bytes) {
    Word w;
    std::memcpy(&w, bytes, word_size);
    return w;
}

// Double quotes only spare escapes when they are the one kind absent from the bytes.
char quote_for(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    return has_single && bytes.find('"') == std::string_view::npos ? '"' : '\'';
}

const RenderingTable& table_for(char quote) { return quote == '"' ? double_quoted : single_quoted; }

std::size_t rendered_size(std::string_view bytes, char quote) {
    const RenderingTable& table = table_for(quote);
    const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = next + bytes.size();
    std::size_t size = 3 + bytes.size();  // b, the quotes, and one character per byte
    for (; static_cast<std::size_t>(end - next) >= word_size; next += word_size) {
        if (escape_bytes(load(next), quote) != 0) {
            for (std::size_t i = 0; i < word_size; ++i) {
                size += table[next[i]].size - 1u;
            }
        }
    }
    for (; next != end; ++next) {
        size += table[*next].size - 1u;
    }
    return size;
}

// Every byte is stored as four characters, and the cursor then advances by the width meant:
// no branch on the kind of byte, which binary data would mispredict all the time.
constexpr std::size_t render_slack = 3;

// `out` has room for the rendering of `bytes` plus render_slack.
char* render(char* out, std::string_view bytes, char quote) {
    const RenderingTable& table = table_for(quote);
    const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = next + bytes.size();
    auto put = [&table, &out](unsigned char byte) {
        const Rendering& r = table[byte];
        std::memcpy(out, r.text.data(), r.text.size());
        out += r.size;
    };
    for (; static_cast<std::size_t>(end - next) >= word_size; next += word_size) {
        if (escape_bytes(load(next), quote) == 0) {
            std::memcpy(out, next, word_size);
            out += word_size;
        } else {
            for (std::size_t i = 0; i < word_size; ++i) {
                put(next[i]);
            }
        }
    }
    for (; next != end; ++next) {
        put(*next);
    }
    return out;
}

static_assert(escape_bytes(0x7e5b412060402120u, '\'') == 0, "printable ASCII passes");
static_assert(escape_bytes(0x414141414141417fu, '\'') == 0x0000000000000080u);
static_assert(escape_bytes(0x1f0a090022275c80u, '\'') == 0x8080808000808080u);
static_assert(escape_bytes(0x4141414141412241u, '\'') == 0);
static_assert(escape_bytes(0x4141414141412241u, '"') == 0x0000000000008000u);

}  // namespace

std::size_t byte_literal_size(std::string_view bytes) {
    return rendered_size(bytes, quote_for(bytes));
}

void append_byte_literal(std::string& out, std::string_view bytes) {
    const char quote = quote_for(bytes);
    const std::size_t start = out.size();
    const std::size_t size = rendered_size(bytes, quote);
    out.resize(start + size + render_slack);
    char* cursor = out.data() + start;
    *cursor++ = 'b';
    *cursor++ = quote;
    cursor = render(cursor, bytes, quote);
    *cursor = quote;
    out.resize(start + size);
}

void append_byte_literal(RecordText& out, std::string_view bytes) {
    // Each block's rendering (at most four characters a byte) fits in the record's room.
    constexpr std::size_t block = (RecordText::max_room - render_slack) / 4;
    const char quote = quote_for(bytes);
    out.push_back('b');
    out.push_back(quote);
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, block);
        char* cursor = out.room(4 * part.size() + render_slack);
        out.commit(render(cursor, part, quote));
        bytes.remove_prefix(part.size());
    }
    out.push_back(quote);
}

std::string byte_literal(std::string_view bytes) {
    std::string out;
    append_byte_literal(out, bytes);
    return out;
}

}  // namespace console
