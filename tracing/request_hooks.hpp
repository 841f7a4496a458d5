#pragma once
// The hooks around every request: the five-line start record before routing, and the three
// completion records (elapsed time, answer body, end line) after the answer is made.

#include <optional>

#include "tracing/json_text.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace tracing {

// The body as the json line shows it when the media type is application/json or
// application/*+json; nullopt for other media types. Throws web::HttpError 400 when such a body
// is not valid JSON or nests too deeply.
std::optional<JsonText> json_text(const web::Request& request);

}  // namespace tracing

void before_request_func(web::Request& request);
web::Response after_request_func(web::Request& request, web::Response response);
