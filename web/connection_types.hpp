#pragma once
// The types the parts of a connection share: the parser of its requests, its read buffer (in
// connection memory), how much is read at once, and the executor of the I/O thread it lives on.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

#include "web/connection_memory.hpp"

namespace web::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
// A connection's read buffer lives in connection memory (see connection_memory.hpp).
using ReadBuffer = boost::beast::basic_flat_buffer<ConnectionAllocator<char>>;

// The most a header block, or a chunked body, is read by at once.
constexpr std::size_t read_size = 64 * 1024;

// A connection's socket and timers run on the executor of the one I/O context that owns them.
using Executor = boost::asio::io_context::executor_type;

}  // namespace web::detail
