#pragma once
// How request data is shown in the trace outside byte literals: the path, query arguments,
// form fields and the parsed JSON body. Line feeds, carriage returns, escape and every other
// control character are escaped, and so are the characters that reorder or break a terminal's
// line (bidirectional controls, line and paragraph separators), so that a request can neither
// forge a record nor drive the operator's terminal; ordinary text, beyond ASCII too, shows as
// it is.
//
// `Out` is anything with append(std::string_view): a std::string, or a record being written
// straight to the console.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/console/printable.hpp"
#include "web/form.hpp"
#include "web/request.hpp"

namespace tracing {

// Names with their values, grouped by name in the order of first appearance:
//   {"a": ["1", "3"], "b": ["2"]}      and {} when there are none.
// Grouping takes one hash look-up per field, so it is linear in the number of fields (the
// forms it sees are capped at 1000 fields, the query by the header's size, which also bounds
// what colliding names could cost); the groups are made once and may be shown several times.
class FieldGroups {
public:
    explicit FieldGroups(const web::Pairs& pairs);
    explicit FieldGroups(std::span<const web::FormField> fields);

    template <class Out>
    void render(Out& out) const {
        out.append(std::string_view("{"));
        std::size_t next_value = 0;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            if (g != 0) out.append(std::string_view(", "));
            append_quoted(out, groups_[g].name);
            out.append(std::string_view(": ["));
            for (std::size_t v = 0; v < groups_[g].values; ++v) {
                if (v != 0) out.append(std::string_view(", "));
                append_quoted(out, values_[next_value++]);
            }
            out.append(std::string_view("]"));
        }
        out.append(std::string_view("}"));
    }

private:
    struct Group {
        std::string_view name;
        std::size_t values = 0;
    };
    using Item = std::pair<std::string_view, std::string_view>;

    void group(const std::vector<Item>& items);

    template <class Out>
    static void append_quoted(Out& out, std::string_view text) {
        out.append(std::string_view("\""));
        console::append_printable(out, text, /*quoted=*/true);
        out.append(std::string_view("\""));
    }

    std::vector<Group> groups_;             // in the order of first appearance
    std::vector<std::string_view> values_;  // group after group, each in the order received
};

std::string format_fields(const web::Pairs& pairs);
std::string format_fields(std::span<const web::FormField> fields);

// "0.001", "12.345", "-0.000": exactly three decimals, a point whatever the locale.
std::string format_elapsed(double seconds);
// The same text for a span counted in nanoseconds (that span's seconds as a double), worked
// out in integers wherever the two cannot differ: a request's elapsed time, formatted on every
// request.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace tracing
