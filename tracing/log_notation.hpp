#pragma once
// How request data is shown in the trace outside byte literals: the path, query arguments,
// form fields and the parsed JSON body. Line feeds, carriage returns, escape and every other
// control character are escaped, so that a request can neither forge a record nor drive the
// operator's terminal; ordinary text, beyond ASCII too, shows as it is.

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "web/form.hpp"
#include "web/request.hpp"

namespace tracing {

// Control characters (C0, DEL and C1) as \n, \r, \t, \xNN or \u00NN, the backslash doubled,
// bytes that are not UTF-8 as \xNN.
void append_log_text(std::string& out, std::string_view text);

// Names with their values, grouped by name in the order of first appearance:
//   {"a": ["1", "3"], "b": ["2"]}      and {} when there are none.
std::string format_fields(const web::Pairs& pairs);
std::string format_fields(std::span<const web::FormField> fields);

// The parsed document as compact JSON, with the control characters that JSON leaves alone
// (DEL and C1) escaped as well.
std::string format_json(const nlohmann::json& document);

// "0.001", "12.345", "-0.000": exactly three decimals, a point whatever the locale.
std::string format_elapsed(double seconds);

}  // namespace tracing
