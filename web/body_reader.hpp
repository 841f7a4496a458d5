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
#include <memory>
#include <string>
#include <utility>

#include "web/body_budget.hpp"
#include "web/connection_memory.hpp"
#include "web/connection_registry.hpp"
#include "web/metrics.hpp"

namespace web::detail {

using Socket = boost::asio::ip::tcp::socket::rebind_executor<Executor>::other;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
// A connection's read buffer lives in connection memory (see connection_memory.hpp).
using ReadBuffer = boost::beast::basic_flat_buffer<ConnectionAllocator<char>>;

// The most a header block, or a chunked body, is read by at once.
constexpr std::size_t read_size = 64 * 1024;

// How a body's reading ended.
struct BodyEnd {
    boost::beast::error_code error;  // none when the body is complete
    bool out_of_room = false;        // the budget, or the process, had no memory for it
};

class BodyReader {
public:
    // `metrics` is null when nothing is counted; `most` is the largest body the parser takes.
    BodyReader(Socket& socket, ReadBuffer& buffer, BodyBudget& budget, Metrics* metrics,
               std::size_t most)
        : socket_(socket), buffer_(buffer), budget_(budget), metrics_(metrics), most_(most) {}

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
    void release() {
        lease_.release();
        stage_.reset();
    }

private:
    // A body of known length is read straight into its string up to `first_room`. A larger one
    // then gets its whole announced length reserved at once (capacity only: nothing is copied
    // again or zero-filled, and the pages are touched only as bytes arrive) and is filled
    // through a small staging block, whose bytes are appended as they come. Growing the string
    // step by step instead would copy and zero-fill tens of megabytes on the connection's
    // thread, holding up every other connection it serves.
    //
    // Each wake-up of the connection costs more than the bytes it brings, so the socket is told
    // to report readable only once a good part of what is still missing has arrived (the end of
    // the stream is reported at once whatever the mark). A small remainder is read as it comes.
    template <class Done>
    void read_known(RequestParser& parser, std::size_t got, Done done) {
        std::string& body = parser.get().body();
        const auto length = static_cast<std::size_t>(*parser.content_length());
        if (got == length) return finish({}, done);
        if (got == body.size() && !stage_ && !start_staging(body, length)) {
            return done(BodyEnd{{}, true});
        }
        const std::size_t room = stage_ ? stage_size : body.size() - got;
        const std::size_t missing = std::min(length - got, room);
        set_receive_mark(missing >= mark_worth ? std::min(missing, wake_after) : 1);
        auto target = stage_ ? boost::asio::buffer(stage_.get(), missing)
                             : boost::asio::buffer(body) + got;
        socket_.async_read_some(target, [this, &parser, got, done = std::move(done)](
                                            boost::beast::error_code ec, std::size_t n) mutable {
            if (ec == boost::asio::error::eof) ec = boost::beast::http::error::partial_message;
            if (metrics_) metrics_->received(n);
            if (stage_ && n != 0) parser.get().body().append(stage_.get(), n);
            if (ec) return finish(ec, done);
            if (stage_ && !lease_.grow_to(got + n + stage_size)) return done(BodyEnd{{}, true});
            read_known(parser, got + n, std::move(done));
        });
    }

    // Chunked: the parser frames it, through a read buffer large enough to take it in big
    // steps, and appends to the body. The body's length is unknown, so once it passes
    // `first_room` it reserves the most a body may be (address space only, as for a body of
    // announced length): the string never doubles by copying what it holds. The budget is
    // charged for the bytes that arrived and the room of the next read.
    template <class Done>
    void read_chunked(RequestParser& parser, Done done) {
        buffer_.reserve(std::min(read_size, buffer_.max_size()));
        boost::beast::http::async_read_some(
            socket_, buffer_, parser,
            [this, &parser, done = std::move(done)](boost::beast::error_code ec,
                                                    std::size_t n) mutable {
                if (metrics_) metrics_->received(n);
                if (ec) return finish(ec, done);
                std::string& body = parser.get().body();
                if (!lease_.grow_to(std::min(body.capacity(), body.size() + read_size)) ||
                    (body.size() >= first_room && !reserve_most(body))) {
                    return done(BodyEnd{{}, true});
                }
                if (parser.is_done()) return finish({}, done);
                read_chunked(parser, std::move(done));
            });
    }

    template <class Done>
    void finish(boost::beast::error_code ec, Done& done) {
        set_receive_mark(1);
        stage_.reset();
        done(BodyEnd{ec, false});
    }

    bool make_room(std::string& body, std::size_t bytes);
    bool start_staging(std::string& body, std::size_t length);
    bool reserve_most(std::string& body);
    void set_receive_mark(std::size_t bytes);

    // A body of announced length is read in place up to this size; a larger one through a
    // staging block of `stage_size`.
    static constexpr std::size_t first_room = 256 * 1024;
    static constexpr std::size_t stage_size = 256 * 1024;
    // How much of a body still missing the connection waits for before it reads again, and
    // how much must be missing for that to be worth the system calls that move the mark.
    static constexpr std::size_t wake_after = 256 * 1024;
    static constexpr std::size_t mark_worth = 64 * 1024;

    Socket& socket_;
    ReadBuffer& buffer_;
    BodyBudget& budget_;
    Metrics* metrics_;
    std::size_t most_;
    BodyLease lease_;               // the budget the body being read holds
    std::unique_ptr<char[]> stage_;  // while a large body of known length is read
    std::size_t receive_mark_ = 1;  // the socket's receive low-water mark, in bytes
};

}  // namespace web::detail
