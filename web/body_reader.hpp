#pragma once
// Reads a request's body into the parser's string once its header is in: a body of known
// length straight from the socket, a chunked one through the parser. The body's memory is
// charged to the body budget as it grows and follows the bytes that arrived, never the length
// the client announced.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "web/body_budget.hpp"
#include "web/connection_registry.hpp"
#include "web/metrics.hpp"

namespace web::detail {

using Socket = boost::asio::ip::tcp::socket::rebind_executor<Executor>::other;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The most a header block, or a chunked body, is read by at once.
constexpr std::size_t read_size = 64 * 1024;

// How a body's reading ended.
struct BodyEnd {
    boost::beast::error_code error;  // none when the body is complete
    bool out_of_room = false;        // the budget, or the process, had no memory for it
};

class BodyReader {
public:
    // `metrics` is null when nothing is counted.
    BodyReader(Socket& socket, boost::beast::flat_buffer& buffer, BodyBudget& budget,
               Metrics* metrics)
        : socket_(socket), buffer_(buffer), budget_(budget), metrics_(metrics) {}

    // Opens the body's lease and, for a body of announced length, takes its first room: done
    // before the client is asked for the body. False when there is no memory for it.
    bool reserve(RequestParser& parser);

    // Reads the rest of the body; `done(BodyEnd)` runs once, on the socket's executor. `done`
    // holds whatever must live while the body is read.
    template <class Done>
    void read(RequestParser& parser, Done done) {
        if (!parser.content_length()) return read_chunked(parser, std::move(done));
        // A body of known length is read straight into its string: what the header read
        // brought along first, then the socket's bytes.
        std::string& body = parser.get().body();
        auto copied = boost::asio::buffer_copy(boost::asio::buffer(body), buffer_.data());
        buffer_.consume(copied);
        read_known(parser, copied, std::move(done));
    }

    // The budget the body holds goes with the request it was read for.
    BodyLease take_lease() { return std::move(lease_); }
    void release() { lease_.release(); }

private:
    // Each wake-up of the connection costs more than the bytes it brings, so the socket is told
    // to report readable only once a good part of what is still missing has arrived (the end of
    // the stream is reported at once whatever the mark). A small remainder is read as it comes.
    template <class Done>
    void read_known(RequestParser& parser, std::size_t got, Done done) {
        std::string& body = parser.get().body();
        const auto length = static_cast<std::size_t>(*parser.content_length());
        if (got == length) return finish({}, done);
        if (got == body.size() &&
            !make_room(body, std::min(length, std::max(first_room, body.size() * growth)))) {
            return done(BodyEnd{{}, true});
        }
        const std::size_t missing = std::min(length - got, body.size() - got);
        set_receive_mark(missing >= mark_worth ? std::min(missing, wake_after) : 1);
        socket_.async_read_some(boost::asio::buffer(body) + got,
                                [this, &parser, got, done = std::move(done)](
                                    boost::beast::error_code ec, std::size_t n) mutable {
                                    if (ec == boost::asio::error::eof)
                                        ec = boost::beast::http::error::partial_message;
                                    if (metrics_) metrics_->received(n);
                                    if (ec) return finish(ec, done);
                                    read_known(parser, got + n, std::move(done));
                                });
    }

    // Chunked: the parser frames it, through a read buffer large enough to take it in big
    // steps; the body's memory is charged to the budget as it grows.
    template <class Done>
    void read_chunked(RequestParser& parser, Done done) {
        buffer_.reserve(std::min(read_size, buffer_.max_size()));
        boost::beast::http::async_read_some(
            socket_, buffer_, parser,
            [this, &parser, done = std::move(done)](boost::beast::error_code ec,
                                                    std::size_t n) mutable {
                if (metrics_) metrics_->received(n);
                if (ec) return finish(ec, done);
                if (!lease_.grow_to(parser.get().body().capacity())) {
                    return done(BodyEnd{{}, true});
                }
                if (parser.is_done()) return finish({}, done);
                read_chunked(parser, std::move(done));
            });
    }

    template <class Done>
    void finish(boost::beast::error_code ec, Done& done) {
        set_receive_mark(1);
        done(BodyEnd{ec, false});
    }

    bool make_room(std::string& body, std::size_t bytes);
    void set_receive_mark(std::size_t bytes);

    // A body of announced length starts with this much room (or its length, if smaller) and
    // grows fourfold as it fills: a large upload is still moved only a few times.
    static constexpr std::size_t first_room = 256 * 1024;
    static constexpr std::size_t growth = 4;
    // How much of a body still missing the connection waits for before it reads again, and
    // how much must be missing for that to be worth the system calls that move the mark.
    static constexpr std::size_t wake_after = 256 * 1024;
    static constexpr std::size_t mark_worth = 64 * 1024;

    Socket& socket_;
    boost::beast::flat_buffer& buffer_;
    BodyBudget& budget_;
    Metrics* metrics_;
    BodyLease lease_;               // the budget the body being read holds
    std::size_t receive_mark_ = 1;  // the socket's receive low-water mark, in bytes
};

}  // namespace web::detail
