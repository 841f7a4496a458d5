#pragma once
// Closing a socket with unread input makes the peer's stack reset the connection, which can
// destroy the answer just sent (a 413 while the client still uploads, for instance). A
// lingering close shuts down the sending side, then reads and drops what still arrives, up to
// a limit, until the peer closes its side too. How long it may take is the caller's deadline.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <utility>

#include "web/body_reader.hpp"
#include "web/metrics.hpp"

namespace web::detail {

class LingeringClose {
public:
    // `metrics` is null when nothing is counted.
    LingeringClose(Socket& socket, ReadBuffer& buffer, Metrics* metrics)
        : socket_(socket), buffer_(buffer), metrics_(metrics) {}

    // Shuts down the sending side and drops what arrives until the peer's end, a read error,
    // or `limit` bytes; then `done()` runs, once, on the socket's executor. False, and `done`
    // never runs, when the shutdown itself failed. `done` holds whatever must live meanwhile.
    template <class Done>
    bool start(std::size_t limit, Done done) {
        boost::beast::error_code ec;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) return false;
        left_ = limit;
        drain(std::move(done));
        return true;
    }

    // A lingering close is under way (its time is not the request's to be counted).
    bool active() const { return left_ != 0; }

private:
    template <class Done>
    void drain(Done done) {
        buffer_.clear();
        socket_.async_read_some(buffer_.prepare(chunk), [this, done = std::move(done)](
                                                            boost::beast::error_code ec,
                                                            std::size_t n) mutable {
            if (metrics_) metrics_->received(n);
            if (ec || n >= left_) return done();
            left_ -= n;
            drain(std::move(done));
        });
    }

    static constexpr std::size_t chunk = 16 * 1024;

    Socket& socket_;
    ReadBuffer& buffer_;
    Metrics* metrics_;
    std::size_t left_ = 0;  // how much more is read and dropped
};

}  // namespace web::detail
