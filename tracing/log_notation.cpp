#include "tracing/log_notation.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "web/printable.hpp"

namespace tracing {
namespace {

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    web::append_printable(out, text, /*quoted=*/true);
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

void append_log_text(std::string& out, std::string_view text) {
    web::append_printable(out, text, /*quoted=*/false);
}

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
            web::append_hex_escape(out, 'u', c, 4);
        } else if (c == 0xC2 && i + 1 < dumped.size() &&
                   static_cast<unsigned char>(dumped[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(dumped[i + 1]) <= 0x9F) {
            web::append_hex_escape(out, 'u', static_cast<unsigned char>(dumped[i + 1]), 4);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_elapsed(double seconds) {
    // Room for the widest double in fixed notation; the sign is kept, "-0.000" included.
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "nan";
    return std::string(text, end);
}

}  // namespace tracing
