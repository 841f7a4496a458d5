/*
 * Escapes text by alternating two steps: copy the longest run of bytes that need no change, then
 * handle the character that stopped it. Output is appended to what the caller's string already
 * holds.
 */
#include "web/printable.hpp"

#include "web/utf8.hpp"

namespace web {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
    out += '\\';
    out += prefix;
    // Highest digit first, zero-padded: 0x85 with 4 digits shifts by 12, 8, 4, 0 and gives 0085.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex_digits[(value >> shift) & 0xF];
}

void append_printable(std::string& out, std::string_view text, bool quoted) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy runs of plain printable ASCII in one go: the common case.
        std::size_t run = i;
        while (run < text.size()) {
            auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '\\' || (quoted && c == '"')) break;
            ++run;
        }
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;

        auto c = static_cast<unsigned char>(text[i]);
        // A double quote gets here only when quoted is set; otherwise the run above has copied it.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x80) {
            append_hex_escape(out, 'x', c, 2), ++i;
        } else {
            std::size_t invalid = 0;
            std::size_t length = well_formed(text, i, invalid);
            // After a C2 lead the second byte equals the code point: C2 85 is U+0085.
            auto second = length == 2 ? static_cast<unsigned char>(text[i + 1]) : 0u;
            if (length == 0) {
                // Only one byte is consumed, so a valid character right after it is still kept.
                append_hex_escape(out, 'x', c, 2), ++i;
            } else if (c == 0xC2 && second <= 0x9F) {
                // U+0080..U+009F: the C1 controls, two bytes C2 80..9F.
                append_hex_escape(out, 'u', second, 4), i += length;
            } else {
                out.append(text, i, length), i += length;
            }
        }
    }
}

}  // namespace web
