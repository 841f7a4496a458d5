#pragma once
// The standard answer of an HTTP error: its status, its own headers, and a short HTML page that
// names the code and the reason phrase and gives the description. Nothing from the request goes
// into the page.

#include <functional>
#include <string>
#include <string_view>

#include "web/http_error.hpp"
#include "web/response.hpp"

namespace web {

// How the status line spells an error's reason phrase, made from the standard one ("Not
// Found"). The page always names the standard one.
using ReasonStyle = std::function<std::string(std::string_view reason)>;

// With no style, the status line carries the standard phrase.
Response error_response(const HttpError& error, const ReasonStyle& status_line_reason = {});

}  // namespace web
