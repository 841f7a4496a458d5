#include "web/printable.hpp"

namespace web {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at text[at], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t at, unsigned& code_point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned lead = byte(at);
    std::size_t length;
    unsigned min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned next = byte(at + i);
        if ((next & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < min || code_point > 0x10FFFF) return 0;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
    return length;
}

}  // namespace

void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
    out += '\\';
    out += prefix;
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
            unsigned code_point = 0;
            std::size_t length = utf8_sequence(text, i, code_point);
            if (length == 0) {
                append_hex_escape(out, 'x', c, 2), ++i;
            } else if (code_point <= 0x9F) {
                append_hex_escape(out, 'u', code_point, 4), i += length;
            } else {
                out.append(text, i, length), i += length;
            }
        }
    }
}

}  // namespace web
