#pragma once
// Checks on a request's header block that the parser itself does not make: the framings that
// let requests be smuggled past a proxy, the Host rule, folded header lines and the empty lines
// a client may send before a request.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "web/http_error.hpp"

namespace web {

// Why a parsed header block must be refused (400), or nothing when it is acceptable:
// - a Transfer-Encoding other than one lone "chunked", next to a Content-Length, or in HTTP/1.0;
// - an HTTP/1.1 request without exactly one Host header, or any request with several.
std::optional<HttpError> header_refusal(const boost::beast::http::request_header<>& header);

// True when a line of the header block begins with a blank or a tab: an obsolete folded line,
// which a proxy in front may join differently. `block` is the header block as received.
bool has_folded_line(std::string_view block);

// The length of the empty lines (CRLF or a lone LF) at the start of `bytes`, which are ignored
// before a request line. A trailing lone CR is not counted: its LF may still come.
std::size_t leading_empty_lines(std::string_view bytes);

}  // namespace web
