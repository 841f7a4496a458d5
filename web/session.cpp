#include "web/session.hpp"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "web/ascii.hpp"
#include "web/error_page.hpp"
#include "web/http_date.hpp"
#include "web/response_head.hpp"

namespace web::detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t mib = 1024 * 1024;
// Reading beyond the header block is never needed at once; the cap also bounds chunk-size
// lines and trailers, which the parser only bounds by the buffer.
constexpr std::size_t read_buffer_slack = 64 * 1024;
// Beast sizes each read by the buffer's free capacity (512 bytes at the least): a body is
// read through a buffer this large, which idle connections then give back.
constexpr std::size_t body_read_size = 64 * 1024;
// How much of a body still missing the connection waits for before it reads again.
constexpr std::size_t body_receive_mark = 256 * 1024;

// The peer went away, was silent too long, or the server is stopping: nothing to answer.
bool connection_over(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof ||
           ec == beast::error::timeout || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == http::error::partial_message;
}

// Only a lone "chunked" coding is framed here; anything else (gzip, "chunked, chunked",
// a coding next to Content-Length, a coding in HTTP/1.0) is how requests get smuggled past
// a proxy that frames them differently.
bool acceptable_framing(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    auto codings = header.count(http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || header.version() < 11) return false;
    if (header.count(http::field::content_length) != 0) return false;
    return ascii::iequals(ascii::trim(header[http::field::transfer_encoding]), "chunked");
}

}  // namespace

Session::Session(Socket socket, SessionHost& host)
    : socket_(std::move(socket)),
      watchdog_(socket_.get_executor()),
      buffer_(host.options().limits.header_bytes + read_buffer_slack),
      host_(host) {
    beast::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_addr_ = peer.address().to_string();
        remote_port_ = peer.port();
    }
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
}

Session::~Session() { host_.forget(this); }

void Session::start() {
    host_.enlist(shared_from_this());
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void Session::stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->stop_requested_ = true;
        if (self->awaiting_request_ && self->buffer_.size() == 0) self->close();
    });
}

void Session::read_header() {
    if (stop_requested_ || host_.stopping()) return close();
    const auto& limits = host_.options().limits;
    awaiting_request_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser_->body_limit(limits.body_bytes);
    set_deadline(limits.header_timeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
    awaiting_request_ = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return refuse(header_fields_too_large());
    }
    if (ec == http::error::body_limit) return refuse(payload_too_large());
    if (connection_over(ec)) return close();
    if (ec) return refuse(bad_request());
    if (!acceptable_framing(*parser_)) {
        return refuse(bad_request("The request's Transfer-Encoding is not supported."));
    }

    const auto& header = parser_->get();
    bool wants_continue = false;
    if (auto expect = header.find(http::field::expect); expect != header.end()) {
        if (!ascii::iequals(ascii::trim(expect->value()), "100-continue"))
            return refuse(expectation_failed());
        wants_continue = header.version() >= 11;
    }
    if (parser_->is_done()) return on_request();
    if (!wants_continue) return read_body();
    set_deadline(host_.options().limits.write_timeout);
    net::async_write(socket_, net::buffer(continue_line.data(), continue_line.size()),
                     [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) return self->close();
                         self->read_body();
                     });
}

void Session::read_body() {
    const auto& limits = host_.options().limits;
    auto announced = parser_->content_length();
    set_deadline(limits.body_timeout +
                 std::chrono::seconds(static_cast<long>(announced.value_or(0) / mib)));
    if (!announced) {
        // Chunked: the parser frames it, through a buffer large enough to read it in big steps.
        buffer_.reserve(std::min(body_read_size, buffer_.max_size()));
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
        return;
    }
    // A known length (within the limit: the parser refused larger ones with the header) is
    // read straight into the body, which then is the one copy of it in memory.
    std::string& body = parser_->get().body();
    body.resize(static_cast<std::size_t>(*announced));
    auto buffered = net::buffer_copy(net::buffer(body), buffer_.data());
    buffer_.consume(buffered);
    read_body_part(buffered);
}

// Each wake-up of the connection costs more than the bytes it brings, so the socket is told to
// report readable only once a good part of what is still missing has arrived (the end of the
// stream is reported at once whatever the mark).
void Session::read_body_part(std::size_t done) {
    std::string& body = parser_->get().body();
    if (done == body.size()) return on_body({});
    set_receive_mark(std::min(body.size() - done, body_receive_mark));
    socket_.async_read_some(net::buffer(body) + done,
                            [self = shared_from_this(), done](beast::error_code ec, std::size_t n) {
                                if (ec == net::error::eof) ec = http::error::partial_message;
                                if (ec) return self->on_body(ec);
                                self->read_body_part(done + n);
                            });
}

void Session::set_receive_mark(std::size_t bytes) {
    if (bytes == receive_mark_) return;
    beast::error_code ec;
    socket_.set_option(net::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
    receive_mark_ = ec ? 0 : bytes;
}

void Session::on_body(beast::error_code ec) {
    set_receive_mark(1);
    if (ec == http::error::body_limit) return refuse(payload_too_large());
    if (ec == http::error::buffer_overflow) return refuse(bad_request());
    if (connection_over(ec)) return close();
    if (ec) return refuse(bad_request());
    on_request();
}

void Session::on_request() {
    clear_deadline();
    auto message = parser_->release();
    parser_.reset();

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (!parse_target(request.target, request)) {
        return refuse(bad_request("The request target is malformed."));
    }
    request.headers.reserve(8);
    for (const auto& field : message) {
        request.headers.emplace_back(ascii::lowered(field.name_string()),
                                     std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote_addr = remote_addr_;
    request.remote_port = remote_port_;

    Exchange exchange{message.version(), message.keep_alive(), request.method == "HEAD"};
    const Application& app = host_.app();
    RouteResult route = app.route(request);
    if (Application::dispatch_of(route) == Dispatch::in_place) {
        return send(app.handle(request, std::move(route)), exchange);
    }
    // While the handler runs on the pool, nothing is pending on the connection's own context:
    // count the handoff as work there, so that a stopping server waits for the answer.
    auto home = net::prefer(socket_.get_executor(), net::execution::outstanding_work.tracked);
    host_.worker_job_started();
    net::post(host_.workers(), [self = shared_from_this(), request = std::move(request),
                                route = std::move(route), exchange, home]() mutable {
        Response response = self->host_.app().handle(request, std::move(route));
        net::post(home, [self, response = std::move(response), exchange]() mutable {
            self->send(std::move(response), exchange);
        });
        self->host_.worker_job_finished();
    });
}

void Session::refuse(const HttpError& error) {
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    parser_.reset();
    send(error_response(error), Exchange{version, false, false});
}

void Session::send(Response response, Exchange exchange) {
    bool keep_alive = exchange.keep_alive && !stop_requested_ && !host_.stopping();
    Framing framing{exchange.version, keep_alive, response.body.size(), host_.options().server_name,
                    http_date_now()};
    head_.clear();
    append_response_head(head_, response, framing);
    // A HEAD answer keeps the length of the body it does not send.
    body_ = exchange.head ? std::string() : std::move(response.body);

    set_deadline(host_.options().limits.write_timeout);
    std::array<net::const_buffer, 2> answer{net::buffer(head_), net::buffer(body_)};
    net::async_write(socket_, answer,
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                         self->on_write(ec, keep_alive);
                     });
}

void Session::on_write(beast::error_code ec, bool keep_alive) {
    body_ = std::string();
    if (ec) return close();
    if (!keep_alive) return linger_and_close();
    if (buffer_.size() == 0 && buffer_.capacity() > body_read_size / 2) buffer_.shrink_to_fit();
    read_header();
}

// Closing a socket with unread input makes the peer's stack reset the connection, which can
// destroy the answer just sent (a 413 while the client still uploads, for instance). Shut down
// the sending side, then read and drop what still arrives for a short while.
void Session::linger_and_close() {
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) return close();
    set_deadline(std::chrono::seconds(2));
    linger_budget_ = 4 * mib;
    drain();
}

void Session::drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (ec || n >= self->linger_budget_) return self->close();
                                self->linger_budget_ -= n;
                                self->drain();
                            });
}

void Session::close() {
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    deadline_ = Clock::time_point::max();
    watchdog_.cancel();
}

// One timer per connection watches whichever deadline is current. Moving the deadline later,
// which every request does, only stores a time: the timer, when it fires, waits again for the
// rest. Only a deadline earlier than the timer's moves the timer itself.
void Session::set_deadline(Clock::duration within) {
    deadline_ = Clock::now() + within;
    if (!watching_) {
        watch();
    } else if (deadline_ < watchdog_.expiry()) {
        watchdog_.expires_at(deadline_);  // the pending wait ends early and waits again
    }
}

void Session::clear_deadline() { deadline_ = Clock::time_point::max(); }

void Session::watch() {
    watching_ = true;
    watchdog_.expires_at(deadline_);
    // A weak hold: a pending watch never keeps an ended connection alive.
    watchdog_.async_wait([weak = weak_from_this()](beast::error_code) {
        auto self = weak.lock();
        if (!self) return;
        self->watching_ = false;
        if (!self->socket_.is_open() || self->deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < self->deadline_) return self->watch();
        // Too slow: pending reads and writes end with operation_aborted, which ends the
        // connection.
        self->close();
    });
}

}  // namespace web::detail
