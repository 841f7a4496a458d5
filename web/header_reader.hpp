#pragma once
// Reads a request's header block. What has arrived is handed to the parser, which takes the
// request line and the fields it can complete and keeps its place in the rest; once it has
// seen part of a block, it takes the remainder only when the block's end has arrived. The
// block's size is bounded here, over all the pieces it came in. Empty lines before a request
// line are dropped, as clients may send them.
//
// A connection waiting for a request holds no read buffer: a kept connection spends most of its
// life waiting, and a buffer taken for a read that may not come for seconds would cost every
// idle connection a page or two of resident memory. The buffer is taken once bytes are there.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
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
    // `header_limit`: the most a header block may take, in bytes, as the parser's own limit.
    HeaderReader(Socket& socket, ReadBuffer& buffer, std::size_t header_limit, Metrics* metrics)
        : socket_(socket), buffer_(buffer), header_limit_(header_limit), metrics_(metrics) {}

    // How a read that finds nothing buffered waits for the block's first bytes.
    enum class Wait {
        // What has arrived is read at once, and when nothing has, the wait holds no buffer: a
        // new connection, or one that has been quiet for a while.
        without_buffer,
        // A read into the buffer, which Asio leaves pending on the socket's readiness without
        // a system call of its own: the connection that has just been answered, whose next
        // request usually follows at once.
        with_buffer,
    };

    // Parses what is buffered, and reads more until the block is complete, malformed, larger
    // than the buffer, or the read fails; `done(HeaderEnd)` runs once, on the socket's
    // executor. `done` holds whatever must live while the block is read.
    template <class Done>
    void read(RequestParser& parser, Done done, Wait wait = Wait::without_buffer) {
        namespace http = boost::beast::http;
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
            if (ec != http::error::need_more) return done(HeaderEnd{ec, false, !ec && folded_});
            // The parser bounds only what it is handed at once.
            if (taken_ + buffer_.size() >= header_limit_) {
                return done(HeaderEnd{http::error::header_limit});
            }
        }
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) return done(HeaderEnd{http::error::buffer_overflow});
        if (buffer_.size() == 0 && !parser.got_some() && wait == Wait::without_buffer) {
            boost::beast::error_code ec;
            const std::size_t n = receive_now(buffer_.prepare(std::min(room, read_size)), ec);
            if (ec == boost::asio::error::would_block) {
                return await([this, &parser, done = std::move(done)](
                                 const boost::beast::error_code& wait_ec) mutable {
                    if (wait_ec) return done(HeaderEnd{wait_ec, true});
                    read(parser, std::move(done));
                });
            }
            buffer_.commit(n);
            if (metrics_) metrics_->received(n);
            if (ec) return done(HeaderEnd{ec, true});
            return read(parser, std::move(done));
        }
        socket_.async_read_some(buffer_.prepare(std::min(room, read_size)),
                                [this, &parser, done = std::move(done)](boost::beast::error_code ec,
                                                                        std::size_t n) mutable {
                                    buffer_.commit(n);
                                    if (metrics_) metrics_->received(n);
                                    if (ec) return done(HeaderEnd{ec, true});
                                    read(parser, std::move(done));
                                });
    }

    // Waits, holding no buffer, until the socket has something to read or has ended (or the
    // wait is cancelled); `done(error_code)` runs once, on the socket's executor. The pending
    // wait itself is kept in connection memory, with the connection's other long-lived parts.
    template <class Done>
    void await(Done done) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        socket_.async_wait(Socket::wait_read, boost::asio::bind_allocator(
                                                  ConnectionAllocator<void>(), std::move(done)));
    }

private:
    // A read that returns at once, whatever the socket's blocking mode: would_block when
    // nothing is there, eof when the peer has closed.
    std::size_t receive_now(boost::asio::mutable_buffer space, boost::beast::error_code& ec) {
        for (;;) {
            const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ec = boost::asio::error::would_block;
            } else {
                ec = boost::system::error_code(errno, boost::system::system_category());
            }
            return 0;
        }
    }

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    Socket& socket_;
    ReadBuffer& buffer_;
    const std::size_t header_limit_;
    Metrics* metrics_;
    // Of the block being read: the bytes the parser has taken, and whether they hold a folded
    // line.
    std::size_t taken_ = 0;
    bool folded_ = false;
};

}  // namespace web::detail
