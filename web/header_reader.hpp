#pragma once
// Reads a request's header block. What has arrived is handed to the parser, which takes the
// request line and the fields it can complete and keeps its place in the rest; once it has
// seen part of a block, it takes the remainder only when the block's end has arrived. The
// block's size is bounded here, over all the pieces it came in. Empty lines before a request
// line are dropped, as clients may send them.
//
// A connection waiting for a request holds no read buffer: a kept connection spends most of its
// life waiting, and a buffer held for a read that may not come for seconds would cost every idle
// connection a page or two of resident memory. The buffer is taken again once bytes are there.

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "web/connection_socket.hpp"
#include "web/connection_types.hpp"
#include "web/framing.hpp"
#include "web/metrics.hpp"

namespace web::detail {

// How a header block's reading ended.
struct HeaderEnd {
    boost::beast::error_code error;    // none when the block is complete and well formed
    bool read_failed = false;          // `error` is the socket's: gone or cut off
    bool folded = false;               // complete, but a line of it is folded
    bool unsupported_version = false;  // the request line names HTTP/2 or later
};

class HeaderReader {
public:
    // `metrics` is null when nothing is counted.
    // `header_limit`: the most a header block may take, in bytes, as the parser's own limit.
    HeaderReader(ConnectionSocket& socket, ReadBuffer& buffer, std::size_t header_limit,
                 Metrics* metrics)
        : socket_(socket), buffer_(buffer), header_limit_(header_limit), metrics_(metrics) {}

    // Parses what is buffered and reads what the socket has, until the block is complete,
    // malformed or larger than the buffer, or the read fails: then says how it ended. Nothing,
    // when the socket has nothing more for now: the step is taken again once it has. When
    // nothing at all has arrived, the wait holds no buffer.
    std::optional<HeaderEnd> step(RequestParser& parser);

    // Gives the buffer back; it holds nothing of a request.
    void release_buffer();

private:
    // Judges and parses what is buffered: how the block ended, or nothing while it goes on.
    std::optional<HeaderEnd> take(RequestParser& parser);

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    ConnectionSocket& socket_;
    ReadBuffer& buffer_;
    const std::size_t header_limit_;
    Metrics* metrics_;
    // Of the block being read: the bytes the parser has taken, and what its lines said so far.
    std::size_t taken_ = 0;
    HeaderBlockScan scan_;
};

}  // namespace web::detail
