#pragma once
// The status line and header block of an answer, as they go on the wire. The body is sent
// after it as it stands, without a copy.

#include <cstddef>
#include <string>
#include <string_view>

#include "web/response.hpp"

namespace web {

// What the connection adds to the handler's own headers.
struct Framing {
    unsigned version = 11;  // 10 answers "HTTP/1.0", anything else "HTTP/1.1"
    bool keep_alive = true;
    std::size_t content_length = 0;
    std::string_view server;  // omitted when empty
    std::string_view date;    // omitted when empty
};

// Appends the head to `out`: the status line (the response's reason, or the standard phrase),
// Server, Date, the response's headers in order, Content-Length, and Connection where the
// version's default differs from `keep_alive`. A handler header that the connection owns, or
// whose name or value could break the header block, is not written.
void append_response_head(std::string& out, const Response& response, const Framing& framing);

}  // namespace web
