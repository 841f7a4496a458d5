#pragma once
// An HTTP error: a status with its reason phrase and a description, raised anywhere while a
// request is handled and turned into the standard error answer by the application's error path.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class HttpError : public std::runtime_error {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    HttpError(unsigned status, std::string description, Headers headers = {});

    unsigned status() const noexcept { return status_; }
    std::string_view reason() const noexcept;
    const std::string& description() const noexcept { return description_; }
    // Headers the standard answer must carry besides its own (Allow for 405).
    const Headers& headers() const noexcept { return headers_; }
    // what() is the one-line text: "404 Not Found: <description>".

private:
    unsigned status_;
    std::string description_;
    Headers headers_;
};

// The standard reason phrase of a status code ("Not Found"), as the listener's status lines
// carry it; "Unknown" for codes without one.
std::string_view reason_phrase(unsigned status) noexcept;

// The standard errors, with the descriptions every answer of that status carries.
HttpError bad_request(std::string description = {});
HttpError not_found();
HttpError method_not_allowed(std::string allow);
HttpError payload_too_large(std::string description = {});
HttpError header_fields_too_large();
HttpError internal_server_error();
HttpError expectation_failed();
// A method the service supports for no resource at all (CONNECT: it tunnels nothing).
HttpError not_implemented();
// A request line of HTTP/2 or later: only HTTP/1.x is spoken here.
HttpError version_not_supported();
// Overloaded for the moment: the answer asks the client to come back after `retry_after`
// seconds.
HttpError service_unavailable(unsigned retry_after = 1);

}  // namespace web
