#pragma once
// The standard answer of an HTTP error: its status, the reason phrase in capitals on the status
// line, its own headers, and a short HTML page. Nothing from the request goes into the page.

#include "web/http_error.hpp"
#include "web/response.hpp"

namespace web {

Response error_response(const HttpError& error);

}  // namespace web
