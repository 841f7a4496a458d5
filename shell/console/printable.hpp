#pragma once
// Text from a request made safe to print on a console: control characters (C0, DEL and C1)
// become \n, \r, \t, \xNN or \u00NN escapes, the characters that reorder or break a line on a
// terminal (the bidirectional embeddings, overrides and isolates, the line and paragraph
// separators) become \u20NN escapes, the backslash is doubled (and the double quote escaped
// inside quotes), bytes that are not UTF-8 become \xNN; other text, beyond ASCII too, is kept
// as it is. Such text can neither forge a line of output nor drive a terminal.
//
// `Out` is anything with append(std::string_view): a std::string, or a record being written
// straight to the console.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/utf8.hpp"

namespace console {

// The code points every notation of the console shows escaped, whatever else it escapes: the
// controls (C0, DEL and C1) and the characters that reorder or break a terminal's line.
constexpr bool shown_escaped(char32_t point) {
    return web::is_control(point) || web::is_layout_control(point);
}

namespace detail {

// "\x1b" (prefix 'x', 2 digits) or "\u0085" (prefix 'u', 4 digits), lower-case hex, written at
// `to`; returns its end.
inline char* put_hex_escape(char* to, char prefix, unsigned value, int digits) {
    constexpr char hex_digits[] = "0123456789abcdef";
    *to++ = '\\';
    *to++ = prefix;
    for (int i = 0; i < digits; ++i) *to++ = hex_digits[(value >> ((digits - 1 - i) * 4)) & 0xF];
    return to;
}

}  // namespace detail

// The same escape, appended to `out`.
template <class Out>
void append_hex_escape(Out& out, char prefix, unsigned value, int digits) {
    char text[2 + 8];
    const char* end = detail::put_hex_escape(text, prefix, value, digits);
    out.append(std::string_view(text, static_cast<std::size_t>(end - text)));
}

namespace detail {

// Whether none of the eight bytes of `word` needs an escape: no control (below 0x20), no DEL
// nor byte beyond ASCII (0x7F and up), no backslash, and no double quote when quoted. Each test
// is exact for "any byte of the word" (the borrow of a byte below the bound can only flag a
// word that holds one).
constexpr bool plain_word(std::uint64_t word, bool quoted) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    constexpr auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t flagged = ((word - ones * 0x20) & ~word) | word;  // below 0x20, or 0x80 up
    flagged &= highs;
    flagged |= has_zero(word ^ (ones * 0x7F)) | has_zero(word ^ (ones * '\\'));
    if (quoted) flagged |= has_zero(word ^ (ones * '"'));
    return flagged == 0;
}

constexpr bool plain_byte(unsigned char c, bool quoted) {
    return c >= 0x20 && c < 0x7F && c != '\\' && !(quoted && c == '"');
}

// The most characters one byte of text becomes ("\x1b"), and one character ("\u2028").
constexpr std::size_t widest_per_byte = 4;
constexpr std::size_t widest_character = 6;

inline char* put(char* to, std::string_view piece) {
    std::char_traits<char>::copy(to, piece.data(), piece.size());
    return to + piece.size();
}

// How many bytes from `at` on need no escape.
inline std::size_t plain_run(std::string_view text, std::size_t at, std::size_t stop, bool quoted) {
    std::size_t run = at;
    while (run + 8 <= stop) {
        std::uint64_t word;
        std::char_traits<char>::copy(reinterpret_cast<char*>(&word), text.data() + run, 8);
        if (!plain_word(word, quoted)) break;
        run += 8;
    }
    while (run < stop && plain_byte(static_cast<unsigned char>(text[run]), quoted)) ++run;
    return run - at;
}

// Writes the printable form of the characters of `text` that begin in [at, stop) to `to`, which
// has room for widest_per_byte * (stop - at) + widest_character characters; a character that
// begins before `stop` is written whole. Returns where in `text` it stopped.
inline std::size_t write_printable(char*& to, std::string_view text, std::size_t at,
                                   std::size_t stop, bool quoted) {
    while (at < stop) {
        // Runs of plain printable ASCII are copied as they stand, found eight bytes at a time.
        const std::size_t run = at + plain_run(text, at, stop, quoted);
        to = put(to, text.substr(at, run - at));
        at = run;
        if (at == stop) break;

        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\\' || c == '"') {
            to = put(to, c == '\\' ? std::string_view("\\\\") : std::string_view("\\\""));
            ++at;
        } else if (c == '\n') {
            to = put(to, "\\n"), ++at;
        } else if (c == '\r') {
            to = put(to, "\\r"), ++at;
        } else if (c == '\t') {
            to = put(to, "\\t"), ++at;
        } else if (c < 0x80) {
            to = put_hex_escape(to, 'x', c, 2), ++at;
        } else {
            std::size_t invalid = 0;
            const std::size_t length = web::well_formed(text, at, invalid);
            if (length == 0) {
                to = put_hex_escape(to, 'x', c, 2), ++at;
            } else if (const char32_t point = web::code_point(text.substr(at, length));
                       shown_escaped(point)) {
                to = put_hex_escape(to, 'u', static_cast<unsigned>(point), 4), at += length;
            } else {
                to = put(to, text.substr(at, length)), at += length;
            }
        }
    }
    return at;
}

}  // namespace detail

template <class Out>
void append_printable(Out& out, std::string_view text, bool quoted = false) {
    // What follows the first escape is written slice by slice, straight into the output where
    // it offers room (a record), through a buffer on the stack otherwise.
    constexpr std::size_t slice = 256;
    constexpr std::size_t room_needed = detail::widest_per_byte * slice + detail::widest_character;
    // Most text needs no escape at all (a path, an address, a method): one copy.
    std::size_t at = detail::plain_run(text, 0, text.size(), quoted);
    out.append(text.substr(0, at));
    while (at < text.size()) {
        const std::size_t stop = std::min(text.size(), at + slice);
        if constexpr (requires { out.room(room_needed); }) {
            char* to = out.room(room_needed);
            at = detail::write_printable(to, text, at, stop, quoted);
            out.commit(to);
        } else {
            char buffer[room_needed];
            char* to = buffer;
            at = detail::write_printable(to, text, at, stop, quoted);
            out.append(std::string_view(buffer, static_cast<std::size_t>(to - buffer)));
        }
    }
}

}  // namespace console
