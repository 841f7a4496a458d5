#include "tracing/log_notation.hpp"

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
    // Most requests have no query and no form: their groups cost nothing.
    if (items.empty()) return;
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

std::string format_elapsed(double seconds) {
    // Room for the widest double in fixed notation; the sign is kept, "-0.000" included.
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "nan";
    return std::string(text, end);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    constexpr std::int64_t per_ms = 1'000'000;
    // The double of n / 1e9 lies on the same side of every half millisecond as n / 1e9 itself
    // while one nanosecond outweighs half its last place, i.e. up to about 4.5e6 s; an exact
    // half is left to the double's own rounding, and so is a negative span ("-0.000").
    constexpr std::int64_t exact_below = std::int64_t{1'000'000} * 1'000'000'000;
    const std::int64_t n = elapsed.count();
    if (n < 0 || n >= exact_below || n % per_ms == per_ms / 2) {
        return format_elapsed(std::chrono::duration<double>(elapsed).count());
    }
    const std::int64_t ms = (n + per_ms / 2) / per_ms;
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, ms / 1000).ptr;
    const auto fraction = static_cast<int>(ms % 1000);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 100);
    *end++ = static_cast<char>('0' + fraction / 10 % 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    return std::string(text, end);
}

}  // namespace tracing
