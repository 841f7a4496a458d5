#pragma once
// The types the parts of a connection share: the parser of its requests and what it makes,
// its read buffer (in connection memory), and how much is read at once.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

#include "web/connection_memory.hpp"

namespace web::detail {

// A request's fields (and its method and target) are kept in connection memory: blocks of the
// sizes the requests before them took, given back on the same thread moments ago.
using RequestFields = boost::beast::http::basic_fields<ConnectionAllocator<char>>;
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body, ConnectionAllocator<char>>;
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body, RequestFields>;
// A connection's read buffer lives in connection memory (see connection_memory.hpp).
using ReadBuffer = boost::beast::basic_flat_buffer<ConnectionAllocator<char>>;

// The most a header block, or a chunked body, is read by at once.
constexpr std::size_t read_size = 64 * 1024;

}  // namespace web::detail
