#include "web/header_reader.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "web/framing.hpp"

namespace web::detail {
namespace http = boost::beast::http;

std::optional<HeaderEnd> HeaderReader::step(RequestParser& parser) {
    for (;;) {
        if (!parser.got_some()) {
            taken_ = 0;
            folded_ = false;
            buffer_.consume(leading_empty_lines(buffered()));
        }
        const bool lone_cr = !parser.got_some() && buffered() == "\r";
        if (buffer_.size() != 0 && !lone_cr) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            // What the parser took is done with, whether or not the block is complete. A piece
            // ends where a field begins, so a folded line lies within one piece.
            folded_ = folded_ || has_folded_line(buffered().substr(0, used));
            buffer_.consume(used);
            taken_ += used;
            if (ec != http::error::need_more) return HeaderEnd{ec, false, !ec && folded_};
            // The parser bounds only what it is handed at once.
            if (taken_ + buffer_.size() >= header_limit_)
                return HeaderEnd{http::error::header_limit};
        }
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) return HeaderEnd{http::error::buffer_overflow};
        const bool nothing_yet = buffer_.size() == 0 && !parser.got_some();
        boost::beast::error_code ec;
        const std::size_t n = socket_.readable()
                                  ? socket_.receive(buffer_.prepare(std::min(room, read_size)), ec)
                                  : 0;
        if (n == 0 && (!ec || ec == boost::asio::error::would_block)) {
            if (nothing_yet) release_buffer();
            return std::nullopt;
        }
        buffer_.commit(n);
        if (metrics_) metrics_->received(n);
        if (ec) return HeaderEnd{ec, true};
    }
}

void HeaderReader::release_buffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
}

}  // namespace web::detail
