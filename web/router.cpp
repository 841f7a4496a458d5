/*
 * Compiles route patterns into segments once, when they are added, and then matches request paths
 * against them by linear scan. Entries are tried in the order added, so where two patterns fit the
 * same path and method, the earlier one wins. Lookup first seeks an entry for the method asked
 * for, and only when that fails, or for OPTIONS, scans again to gather the methods the path
 * allows. A match points into the router's own entries, so adding a route afterwards may leave it
 * dangling.
 */
#include "web/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace web {
namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/'");
    }
    std::vector<std::string> segments;
    if (pattern == "/") return segments;
    std::size_t at = 1;
    while (true) {
        auto next = pattern.find('/', at);
        // When no slash is left, the count is huge and substr cuts it to the pattern's end. A
        // trailing slash yields a last empty segment: "/a/" gives "a" and "".
        segments.emplace_back(pattern.substr(at, next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return segments;
}

bool is_parameter(std::string_view segment) {
    // The name needs at least one character, so "<>" counts as literal text.
    return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

void Router::add(Route route) {
    Entry entry;
    for (auto& text : split_pattern(route.pattern)) {
        const bool parameter = is_parameter(text);
        entry.segments.push_back({parameter ? text.substr(1, text.size() - 2) : text, parameter});
    }
    entry.literal = std::none_of(entry.segments.begin(), entry.segments.end(),
                                 [](const Segment& segment) { return segment.parameter; });
    // Without a '<' this is the whole pattern; a '<' inside literal text only shortens the prefix,
    // which stays correct.
    entry.prefix = route.pattern.substr(0, route.pattern.find('<'));
    auto known = std::find(patterns_.begin(), patterns_.end(), route.pattern);
    // Routes sharing a pattern share its index; for a new one, this is the place the push below
    // fills.
    route.pattern_index = static_cast<std::size_t>(known - patterns_.begin());
    if (known == patterns_.end()) patterns_.push_back(route.pattern);
    entry.route = std::move(route);
    entries_.push_back(std::move(entry));
}

bool Router::matches(const Entry& entry, std::string_view path, Params* params) {
    if (entry.literal) return path == entry.route.pattern;
    // Whatever comes before the first parameter is literal: most other paths end here.
    if (!path.starts_with(entry.prefix)) return false;
    // For "/files/<id>", the path "/files/7" gives "files", then "7" from position 7; "/files/"
    // leaves an empty segment there, which the parameter refuses.
    std::size_t at = 1;
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
        if (at > path.size()) return false;
        auto next = path.find('/', at);
        bool last = i + 1 == entry.segments.size();
        // The last segment must end the path; any other must be followed by a slash.
        if (last != (next == std::string_view::npos)) return false;
        auto segment = path.substr(at, next == std::string_view::npos ? path.npos : next - at);
        const Segment& expected = entry.segments[i];
        if (expected.parameter) {
            if (segment.empty()) return false;
            if (params) params->emplace_back(expected.text, segment);
        } else if (segment != expected.text) {
            return false;
        }
        at = next == std::string_view::npos ? path.size() + 1 : next + 1;
    }
    return true;
}

RouteResult Router::route(std::string_view method, std::string_view path) const {
    std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    // The entry of the method asked for, if its pattern matches: most requests end here, with
    // no list of the methods allowed made on the way.
    if (method != "OPTIONS") {
        Params params;  // of the entry being tried; kept only by the one that matches
        for (const auto& entry : entries_) {
            if (entry.route.method != wanted) continue;
            // A failed attempt may have stored parameters before a later segment differed.
            params.clear();
            if (matches(entry, path, &params)) return RouteMatch{&entry.route, std::move(params)};
        }
    }
    std::vector<std::string_view> allowed;
    std::size_t pattern_index = 0;
    for (const auto& entry : entries_) {
        if (!matches(entry, path, nullptr)) continue;
        if (allowed.empty()) pattern_index = entry.route.pattern_index;
        allowed.push_back(entry.route.method);
        if (entry.route.method == "GET") allowed.push_back("HEAD");
    }
    if (allowed.empty()) return RouteNotFound{};
    allowed.push_back("OPTIONS");
    // Sorting puts duplicates side by side for unique: GET and POST become "GET, HEAD, OPTIONS,
    // POST", even when two GET patterns fit.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (auto name : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += name;
    }
    if (method == "OPTIONS") return RouteOptions{std::move(allow), pattern_index};
    return RouteMethodNotAllowed{std::move(allow), pattern_index};
}

}  // namespace web
