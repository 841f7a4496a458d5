#pragma once
// Reads a request's header block. The parser takes the block whole once it is buffered; until
// then it keeps its place and is handed the same bytes again with more behind them, so a block
// is scanned once. Empty lines before a request line are dropped, as clients may send them.

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "web/body_reader.hpp"
#include "web/framing.hpp"
#include "web/metrics.hpp"

namespace web::detail {

// How a header block's reading ended.
struct HeaderEnd {
    boost::beast::error_code error;  // none when the block is complete and well formed
    bool read_failed = false;        // `error` is the socket's: gone, cut off or cancelled
    bool folded = false;             // complete, but a line of it is folded
};

class HeaderReader {
public:
    // `metrics` is null when nothing is counted.
    HeaderReader(Socket& socket, boost::beast::flat_buffer& buffer, Metrics* metrics)
        : socket_(socket), buffer_(buffer), metrics_(metrics) {}

    // Parses what is buffered, and reads more until the block is complete, malformed, larger
    // than the buffer, or the read fails; `done(HeaderEnd)` runs once, on the socket's
    // executor. `done` holds whatever must live while the block is read.
    template <class Done>
    void read(RequestParser& parser, Done done) {
        namespace http = boost::beast::http;
        if (!parser.got_some()) buffer_.consume(leading_empty_lines(buffered()));
        const bool lone_cr = !parser.got_some() && buffered() == "\r";
        if (buffer_.size() != 0 && !lone_cr) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            if (ec != http::error::need_more) {
                const bool folded = !ec && has_folded_line(buffered().substr(0, used));
                buffer_.consume(used);
                return done(HeaderEnd{ec, false, folded});
            }
        }
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) return done(HeaderEnd{http::error::buffer_overflow});
        socket_.async_read_some(buffer_.prepare(std::min(room, read_size)),
                                [this, &parser, done = std::move(done)](
                                    boost::beast::error_code ec, std::size_t n) mutable {
                                    buffer_.commit(n);
                                    if (metrics_) metrics_->received(n);
                                    if (ec) return done(HeaderEnd{ec, true});
                                    read(parser, std::move(done));
                                });
    }

private:
    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    Socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Metrics* metrics_;
};

}  // namespace web::detail
