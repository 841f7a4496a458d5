#pragma once
// The hooks around every request: the five-line start record before routing, and the three
// completion records (elapsed time, answer body, end line) after the answer is made.

#include <nlohmann/json.hpp>
#include <optional>

#include "web/request.hpp"
#include "web/response.hpp"

namespace tracing {

// The parsed body when the media type is application/json or application/*+json; nullopt for
// other media types. Throws web::HttpError 400 when such a body is not valid JSON.
std::optional<nlohmann::json> json_body(const web::Request& request);

}  // namespace tracing

void before_request_func(web::Request& request);
web::Response after_request_func(web::Request& request, web::Response response);
