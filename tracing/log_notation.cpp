#include "tracing/log_notation.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace tracing {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex_digits[(value >> shift) & 0xF];
}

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

void append_escaped(std::string& out, std::string_view text, bool quoted) {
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

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text, true);
    out += '"';
}

std::string format_groups(const std::vector<std::pair<std::string_view, std::string_view>>& items) {
    // Names in the order of first appearance, each with all of its values; forms are small,
    // so a quadratic grouping is cheaper than a map.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
    for (const auto& [name, value] : items) {
        auto it = groups.begin();
        while (it != groups.end() && it->first != name) ++it;
        if (it == groups.end()) {
            groups.emplace_back(name, std::vector<std::string_view>{value});
        } else {
            it->second.push_back(value);
        }
    }
    std::string out = "{";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g) out += ", ";
        append_quoted(out, groups[g].first);
        out += ": [";
        for (std::size_t v = 0; v < groups[g].second.size(); ++v) {
            if (v) out += ", ";
            append_quoted(out, groups[g].second[v]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

}  // namespace

void append_log_text(std::string& out, std::string_view text) { append_escaped(out, text, false); }

std::string format_fields(const web::Pairs& pairs) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    items.reserve(pairs.size());
    for (const auto& [name, value] : pairs) items.emplace_back(name, value);
    return format_groups(items);
}

std::string format_fields(std::span<const web::FormField> fields) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    items.reserve(fields.size());
    for (const auto& field : fields) items.emplace_back(field.name, field.value);
    return format_groups(items);
}

std::string format_json(const nlohmann::json& document) {
    std::string dumped =
        document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    // The dump escapes C0 controls itself; DEL and C1 can only stand inside strings, where
    // \u escapes keep the text valid JSON.
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        auto c = static_cast<unsigned char>(dumped[i]);
        if (c == 0x7F) {
            append_hex_escape(out, 'u', c, 4);
        } else if (c == 0xC2 && i + 1 < dumped.size() &&
                   static_cast<unsigned char>(dumped[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(dumped[i + 1]) <= 0x9F) {
            append_hex_escape(out, 'u', static_cast<unsigned char>(dumped[i + 1]), 4);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_elapsed(double seconds) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.3f", seconds);
    if (n <= 0) return "nan";
    return std::string(text, static_cast<std::size_t>(std::min(n, 63)));
}

}  // namespace tracing
