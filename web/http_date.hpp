#pragma once
// The Date header's value (RFC 9110 IMF-fixdate), formatted once a second per thread.

#include <ctime>
#include <string>
#include <string_view>

namespace web {

std::string format_http_date(std::time_t when);
// The current time's value; cheap to call on every response.
std::string_view http_date_now();

}  // namespace web
