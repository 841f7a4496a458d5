#include "tracing/log_notation.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace tracing {

FieldGroups::FieldGroups(const web::Pairs& pairs) {
    std::vector<Item> items;
    items.reserve(pairs.size());
    for (const auto& [name, value] : pairs) items.emplace_back(name, value);
    group(items);
}

FieldGroups::FieldGroups(std::span<const web::FormField> fields) {
    std::vector<Item> items;
    items.reserve(fields.size());
    for (const auto& field : fields) items.emplace_back(field.name, field.value);
    group(items);
}

// A counting sort by group: one pass numbers the groups in the order their names first appear,
// a second places each value at its group's next free slot.
void FieldGroups::group(const std::vector<Item>& items) {
    std::unordered_map<std::string_view, std::size_t> group_of_name;
    group_of_name.reserve(items.size());
    std::vector<std::size_t> group_of_item;
    group_of_item.reserve(items.size());
    for (const auto& [name, value] : items) {
        auto [it, added] = group_of_name.try_emplace(name, groups_.size());
        if (added) groups_.push_back({name, 0});
        ++groups_[it->second].values;
        group_of_item.push_back(it->second);
    }
    std::vector<std::size_t> next_slot(groups_.size());
    for (std::size_t g = 1; g < groups_.size(); ++g) {
        next_slot[g] = next_slot[g - 1] + groups_[g - 1].values;
    }
    values_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        values_[next_slot[group_of_item[i]]++] = items[i].second;
    }
}

std::string format_fields(const web::Pairs& pairs) {
    std::string out;
    FieldGroups(pairs).render(out);
    return out;
}

std::string format_fields(std::span<const web::FormField> fields) {
    std::string out;
    FieldGroups(fields).render(out);
    return out;
}

std::string format_json(const nlohmann::json& document) {
    std::string dumped =
        document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    // The dump escapes C0 controls itself; DEL, C1 and the layout controls can only stand
    // inside strings, where \u escapes keep the text valid JSON.
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const auto c = static_cast<unsigned char>(dumped[i]);
        std::size_t length = 1;
        char32_t point = c;
        if (c >= 0x80) {
            std::size_t invalid = 0;
            length = web::well_formed(dumped, i, invalid);
            point = length == 0 ? 0 : web::code_point(std::string_view(dumped).substr(i, length));
            length = std::max<std::size_t>(length, 1);
        }
        if (point == 0x7F || (point >= 0x80 && web::is_control(point)) ||
            web::is_layout_control(point)) {
            web::append_hex_escape(out, 'u', static_cast<unsigned>(point), 4);
        } else {
            out.append(dumped, i, length);
        }
        i += length - 1;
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
