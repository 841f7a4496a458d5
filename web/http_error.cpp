/*
 * Builds HTTP errors whose status, description and extra headers travel together in one exception.
 * Each factory function fixes a status and its text, and the constructor joins both with the
 * reason phrase into the line what() returns. The phrases come from Beast's table through
 * reason_phrase(), so what() and reason() agree.
 */
#include "web/http_error.hpp"

#include <boost/beast/http/status.hpp>
#include <ostream>  // Boost 1.81's string_view streams without including it

namespace web {
namespace {

std::string one_line(unsigned status, const std::string& description) {
    std::string text = std::to_string(status);
    text += ' ';
    text += reason_phrase(status);
    text += ": ";
    text += description;
    return text;
}

// An empty description selects the fallback, so bad_request() with no argument still explains
// itself.
std::string or_default(std::string description, const char* fallback) {
    return description.empty() ? std::string(fallback) : std::move(description);
}

}  // namespace

// The base class is initialised before the members, so one_line() reads the description while it
// is still whole; only then is it moved into description_.
HttpError::HttpError(unsigned status, std::string description, Headers headers)
    : std::runtime_error(one_line(status, description)),
      status_(status),
      description_(std::move(description)),
      headers_(std::move(headers)) {}

std::string_view HttpError::reason() const noexcept { return reason_phrase(status_); }

std::string_view reason_phrase(unsigned status) noexcept {
    namespace http = boost::beast::http;
    // A code outside Beast's list maps to status::unknown here: 299 gives "Unknown", 404 gives
    // "Not Found".
    const http::status known = http::int_to_status(status);
    // Beast's own text for codes it does not know, "<unknown-status>", is no phrase to put on
    // a status line or into a page.
    if (known == http::status::unknown) return "Unknown";
    const auto phrase = http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

HttpError bad_request(std::string description) {
    return {400, or_default(std::move(description),
                            "The request could not be understood by this service.")};
}

HttpError not_found() { return {404, "No resource is served at this path."}; }

HttpError method_not_allowed(std::string allow) {
    // A 405 must name the methods the path does accept, so the caller passes them as one ready
    // header value.
    return {405, "This path does not accept the request method.", {{"Allow", std::move(allow)}}};
}

HttpError payload_too_large(std::string description) {
    return {413, or_default(std::move(description),
                            "The request body is larger than this service accepts.")};
}

HttpError header_fields_too_large() {
    return {431, "The request header block is larger than this service accepts."};
}

HttpError internal_server_error() {
    return {500, "The service failed while handling the request."};
}

HttpError expectation_failed() {
    return {417, "The service cannot meet the expectation the request states."};
}

HttpError not_implemented() {
    return {501, "The service does not support the request's method for any resource."};
}

HttpError version_not_supported() {
    return {505, "The service speaks HTTP/1.0 and HTTP/1.1 only."};
}

// The delay goes out as Retry-After in whole seconds.
HttpError service_unavailable(unsigned retry_after) {
    return {503,
            "The service is busy; try again shortly.",
            {{"Retry-After", std::to_string(retry_after)}}};
}

}  // namespace web
