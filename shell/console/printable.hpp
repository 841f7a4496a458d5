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

#include <cstddef>
#include <string>
#include <string_view>

#include "web/utf8.hpp"

namespace console {

// The code points every notation of the console shows escaped, whatever else it escapes: the
// controls (C0, DEL and C1) and the characters that reorder or break a terminal's line.
constexpr bool shown_escaped(char32_t point) {
    return web::is_control(point) || web::is_layout_control(point);
}

// "\x1b" (prefix 'x', 2 digits) or "\u0085" (prefix 'u', 4 digits), lower-case hex.
template <class Out>
void append_hex_escape(Out& out, char prefix, unsigned value, int digits) {
    constexpr char hex_digits[] = "0123456789abcdef";
    char text[2 + 8] = {'\\', prefix};
    for (int i = 0; i < digits; ++i) {
        text[2 + i] = hex_digits[(value >> ((digits - 1 - i) * 4)) & 0xF];
    }
    out.append(std::string_view(text, static_cast<std::size_t>(2 + digits)));
}

template <class Out>
void append_printable(Out& out, std::string_view text, bool quoted = false) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy runs of plain printable ASCII in one go: the common case.
        std::size_t run = i;
        while (run < text.size()) {
            auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '\\' || (quoted && c == '"')) break;
            ++run;
        }
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;

        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out.append(c == '\\' ? std::string_view("\\\\") : std::string_view("\\\""));
            ++i;
        } else if (c == '\n') {
            out.append(std::string_view("\\n")), ++i;
        } else if (c == '\r') {
            out.append(std::string_view("\\r")), ++i;
        } else if (c == '\t') {
            out.append(std::string_view("\\t")), ++i;
        } else if (c < 0x80) {
            append_hex_escape(out, 'x', c, 2), ++i;
        } else {
            std::size_t invalid = 0;
            const std::size_t length = web::well_formed(text, i, invalid);
            if (length == 0) {
                append_hex_escape(out, 'x', c, 2), ++i;
            } else if (const char32_t point = web::code_point(text.substr(i, length));
                       shown_escaped(point)) {
                append_hex_escape(out, 'u', static_cast<unsigned>(point), 4), i += length;
            } else {
                out.append(text.substr(i, length)), i += length;
            }
        }
    }
}

}  // namespace console
