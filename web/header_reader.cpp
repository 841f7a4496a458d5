#include "web/header_reader.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "web/framing.hpp"

namespace web::detail {
namespace http = boost::beast::http;

std::optional<HeaderEnd> HeaderReader::step(RequestParser& parser) {
    for (;;) {
        if (auto end = take(parser)) {
            taken_ = 0;
            scan_.reset();
            return end;
        }
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) return HeaderEnd{http::error::buffer_overflow};
        const bool nothing_yet = buffer_.size() == 0 && !parser.got_some();
        boost::beast::error_code ec;
        const std::size_t n = socket_.readable()
                                  ? socket_.receive(buffer_.prepare(std::min(room, read_size)), ec)
                                  : 0;
        if (n == 0 && (!ec || would_block(ec))) {
            if (nothing_yet) release_buffer();
            return std::nullopt;
        }
        buffer_.commit(n);
        if (metrics_) metrics_->received(n);
        if (ec) return HeaderEnd{ec, true};
    }
}

std::optional<HeaderEnd> HeaderReader::take(RequestParser& parser) {
    // Before the request line, empty lines are dropped; a lone CR waits for its LF.
    if (!scan_.request_line_done()) {
        const std::size_t empty = leading_empty_lines(buffered());
        buffer_.consume(empty);
        scan_.consumed(empty);
    }
    if (buffer_.size() == 0 || (!scan_.request_line_done() && buffered() == "\r")) {
        return std::nullopt;
    }
    // The lines that have arrived are judged at once, and one bound holds for the whole block,
    // request line and fields together, however its bytes arrived.
    const auto bytes = buffer_.data();
    switch (scan_.scan(static_cast<char*>(bytes.data()), bytes.size())) {
        case HeaderBlockScan::Verdict::more:
            if (taken_ + buffer_.size() >= header_limit_) {
                return HeaderEnd{http::error::header_limit};
            }
            break;
        case HeaderBlockScan::Verdict::complete:
            if (taken_ + scan_.block_size() > header_limit_) {
                return HeaderEnd{http::error::header_limit};
            }
            break;
        case HeaderBlockScan::Verdict::bare_line_feed:
            return HeaderEnd{http::error::bad_line_ending};
        case HeaderBlockScan::Verdict::bad_request_line:
            return HeaderEnd{http::error::bad_version};
        case HeaderBlockScan::Verdict::unsupported_version:
            return HeaderEnd{http::error::bad_version, false, false, true};
    }
    // The parser judges a request line's version before the line has ended: it sees the line
    // only once it is whole, as the scan has judged (and perhaps mended) it.
    if (!scan_.request_line_done()) return std::nullopt;
    boost::beast::error_code ec;
    const std::size_t used = parser.put(buffer_.data(), ec);
    // What the parser took is done with, whether or not the block is complete.
    buffer_.consume(used);
    scan_.consumed(used);
    taken_ += used;
    if (ec != http::error::need_more) return HeaderEnd{ec, false, !ec && scan_.folded()};
    if (taken_ + buffer_.size() >= header_limit_) return HeaderEnd{http::error::header_limit};
    return std::nullopt;
}

void HeaderReader::release_buffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
}

}  // namespace web::detail
