#include "web/session.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cassert>

#include "web/ascii.hpp"
#include "web/error_page.hpp"
#include "web/framing.hpp"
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

// The peer went away, was silent too long, or the server is stopping: nothing to answer.
bool connection_over(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof ||
           ec == beast::error::timeout || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == http::error::partial_message;
}

std::string_view buffered(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

Metrics::Refusal refusal_of(unsigned status) {
    switch (status) {
        case 431:
            return Metrics::Refusal::header_too_large;
        case 413:
            return Metrics::Refusal::body_too_large;
        case 417:
            return Metrics::Refusal::expectation;
        case 503:
            return Metrics::Refusal::body_budget;
        default:
            return Metrics::Refusal::malformed;
    }
}

}  // namespace

Session::Session(Socket socket, const SessionContext& context)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      buffer_(context.options.limits.header_bytes + read_buffer_slack),
      body_reader_(socket_, buffer_, context.body_budget, context.app.metrics()),
      context_(context),
      metrics_(context.app.metrics()) {
    if (metrics_) metrics_->connection_opened();
#ifndef NDEBUG
    home_thread_ = std::this_thread::get_id();
#endif
    beast::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_addr_ = peer.address().to_string();
        remote_port_ = peer.port();
    }
    socket_.set_option(net::ip::tcp::no_delay(true), ec);
}

Session::~Session() {
    // Only a server being torn down destroys connections from another thread.
    assert(home_thread_ == std::this_thread::get_id() ||
           socket_.get_executor().context().stopped());
    if (metrics_) metrics_->connection_closed();
    context_.connections.forget(this);
}

void Session::start() {
    context_.connections.enlist(shared_from_this(), socket_.get_executor());
    deadline_.on_expiry(weak_from_this(), [this] { on_deadline(); });
    read_header();
}

void Session::stop() {
    stop_requested_ = true;
    if (awaiting_request_ && nothing_received()) {
        deadline_.set(context_.options.limits.idle_close_on_stop);
    }
}

bool Session::nothing_received() const {
    return buffer_.size() == 0 && (!parser_ || !parser_->got_some());
}

void Session::read_header() {
    const auto& limits = context_.options.limits;
    awaiting_request_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser_->body_limit(limits.body_bytes);
    if (context_.connections.stopping()) stop_requested_ = true;
    deadline_.set(stop_requested_ ? limits.idle_close_on_stop : limits.header_timeout);
    parse_header();
}

// The parser takes the header block whole once it is buffered; until then it keeps its place
// and is handed the same bytes again with more behind them, so a block is scanned once.
void Session::parse_header() {
    if (idle_expired_ && nothing_received()) {
        beast::error_code ec;
        if (socket_.available(ec) == 0 || ec) return linger_and_close();
    }
    if (!parser_->got_some()) buffer_.consume(leading_empty_lines(buffered(buffer_)));
    const bool lone_cr = !parser_->got_some() && buffered(buffer_) == "\r";
    if (buffer_.size() != 0 && !lone_cr) {
        beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        if (ec != http::error::need_more) {
            const bool folded = !ec && has_folded_line(buffered(buffer_).substr(0, used));
            buffer_.consume(used);
            if (folded) {
                awaiting_request_ = false;
                header_done_ = Clock::now();
                return refuse(bad_request("Folded header lines are not accepted."));
            }
            return on_header(ec);
        }
    }
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return on_header(http::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(std::min(room, read_size)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->on_header_bytes(ec, n);
                            });
}

void Session::on_header_bytes(beast::error_code ec, std::size_t bytes) {
    buffer_.commit(bytes);
    if (metrics_) metrics_->received(bytes);
    if (!ec) return parse_header();
    // A stop ended the wait: parse_header answers what has arrived, or closes.
    if (ec == net::error::operation_aborted && idle_expired_ && socket_.is_open()) {
        return parse_header();
    }
    // Gone, silent too long or cut off mid-header: there is no one to answer.
    close();
}

void Session::on_header(beast::error_code ec) {
    awaiting_request_ = false;
    header_done_ = Clock::now();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return refuse(header_fields_too_large());
    }
    // The length announced is over the limit: the parser refused the header it read whole.
    if (ec == http::error::body_limit) return refuse(payload_too_large(), true);
    if (ec) return refuse(bad_request());
    const auto& header = parser_->get();
    if (auto refusal = header_refusal(header)) return refuse(*refusal);

    bool wants_continue = false;
    if (auto expect = header.find(http::field::expect); expect != header.end()) {
        if (!ascii::iequals(ascii::trim(expect->value()), "100-continue"))
            return refuse(expectation_failed());
        wants_continue = header.version() >= 11;
    }
    if (parser_->is_done()) return on_request();

    const auto& limits = context_.options.limits;
    auto announced = parser_->content_length();
    const auto body_time =
        limits.body_timeout + std::chrono::seconds(static_cast<long>(announced.value_or(0) / mib));
    deadline_.set(body_time);
    if (!body_reader_.reserve(*parser_)) return refuse(service_unavailable());
    if (!wants_continue) return read_body();
    deadline_.set(limits.write_timeout);
    if (metrics_) metrics_->sent(continue_line.size());
    net::async_write(
        socket_, net::buffer(continue_line.data(), continue_line.size()),
        [self = shared_from_this(), body_time](beast::error_code write_ec, std::size_t) {
            if (write_ec) return self->close();
            self->deadline_.set(body_time);
            self->read_body();
        });
}

void Session::read_body() {
    body_reader_.read(*parser_,
                      [self = shared_from_this()](const BodyEnd& end) { self->on_body(end); });
}

void Session::on_body(const BodyEnd& end) {
    if (end.out_of_room) return refuse(service_unavailable());
    const auto& ec = end.error;
    if (ec == http::error::body_limit) return refuse(payload_too_large());
    if (ec == http::error::buffer_overflow) return refuse(bad_request());
    if (connection_over(ec)) return close();
    if (ec) return refuse(bad_request());
    on_request();
}

void Session::on_request() {
    deadline_.clear();
    Request request;
    request.target = std::string(parser_->get().target());
    // Refused while the parser still has the header: the answer keeps the request's version.
    if (!parse_target(request.target, request)) {
        return refuse(bad_request("The request target is malformed."));
    }
    auto message = parser_->release();
    parser_.reset();
    request.method = std::string(message.method_string());
    request.headers.reserve(8);
    for (const auto& field : message) {
        request.headers.emplace_back(ascii::lowered(field.name_string()),
                                     std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote_addr = remote_addr_;
    request.remote_port = remote_port_;
    BodyLease lease = body_reader_.take_lease();

    const Application& app = context_.app;
    RouteResult route = app.find_route(request);
    Exchange exchange{{message.version(), message.keep_alive(), request.method == "HEAD"},
                      Metrics::route_slot(route),
                      Metrics::method_slot(request.method),
                      header_done_};
    if (metrics_) metrics_->request_arrived(exchange.route, exchange.method);
    // Decoding a large body (a form, JSON, its rendering in the log) takes time that must not
    // hold up the other connections of this thread, whatever the route.
    if (Application::dispatch_of(route) == Dispatch::in_place &&
        request.body.size() <= context_.options.limits.in_place_body_bytes) {
        return send(app.handle(request, std::move(route)), exchange);
    }
    // While the handler runs on the pool, nothing is pending on the connection's own context:
    // count the handoff as work there, so that a stopping server waits for the answer.
    auto home = net::prefer(socket_.get_executor(), net::execution::outstanding_work.tracked);
    if (metrics_) metrics_->job_queued();
    context_.workers.submit([self = shared_from_this(), request = std::move(request),
                             lease = std::move(lease), route = std::move(route), exchange,
                             home]() mutable {
        Metrics* metrics = self->metrics_;
        if (metrics) metrics->job_started();
        Response response = self->context_.app.handle(request, std::move(route));
        request = Request();
        lease.release();
        // The connection's last hold goes back with the answer: it ends on its own thread.
        net::post(home, [self = std::move(self), response = std::move(response),
                         exchange]() mutable { self->send(std::move(response), exchange); });
        if (metrics) metrics->job_finished();
    });
}

void Session::refuse(const HttpError& error, bool header_read) {
    const bool header_done = parser_ && (header_read || parser_->is_header_done());
    unsigned version = header_done ? parser_->get().version() : 11;
    std::size_t method = header_done ? Metrics::method_slot(parser_->get().method_string()) : 0;
    parser_.reset();
    body_reader_.release();
    if (metrics_) metrics_->refused(refusal_of(error.status()));
    send(context_.app.error_answer(error),
         Exchange{{version, false, false}, Metrics::refused_slot, method, header_done_});
}

void Session::send(Response response, Exchange exchange) {
    AnswerTo& request = exchange.request;
    request.keep_alive = request.keep_alive && !stop_requested_ && !context_.connections.stopping();
    const unsigned status = response.status;
    frame_answer(std::move(response), request, context_.options.server_name, head_, body_);
    if (metrics_) {
        metrics_->answered(exchange.route, exchange.method, status,
                           Clock::now() - exchange.started);
        metrics_->sent(head_.size() + body_.size());
    }

    deadline_.set(context_.options.limits.write_timeout);
    std::array<net::const_buffer, 2> answer{net::buffer(head_), net::buffer(body_)};
    net::async_write(socket_, answer,
                     [self = shared_from_this(), keep_alive = request.keep_alive](
                         beast::error_code ec, std::size_t) { self->on_write(ec, keep_alive); });
}

void Session::on_write(beast::error_code ec, bool keep_alive) {
    body_ = std::string();
    if (ec) return close();
    if (!keep_alive) return linger_and_close();
    if (buffer_.size() == 0 && buffer_.capacity() > read_size / 2) buffer_.shrink_to_fit();
    read_header();
}

// Closing a socket with unread input makes the peer's stack reset the connection, which can
// destroy the answer just sent (a 413 while the client still uploads, for instance). Shut down
// the sending side, then read and drop what still arrives for a short while.
void Session::linger_and_close() {
    awaiting_request_ = false;
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_.set(std::chrono::seconds(2));
    linger_budget_ = 4 * mib;
    drain();
}

void Session::drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (self->metrics_) self->metrics_->received(n);
                                if (ec || n >= self->linger_budget_) return self->close();
                                self->linger_budget_ -= n;
                                self->drain();
                            });
}

void Session::close() {
    awaiting_request_ = false;
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    deadline_.cancel();
}

void Session::on_deadline() {
    if (!socket_.is_open()) return;
    if (stop_requested_ && awaiting_request_ && nothing_received()) {
        // Stopping, and no request came: the read ends, and the connection with it.
        idle_expired_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
        return;
    }
    // Too slow: pending reads and writes end with operation_aborted, which ends the connection.
    count_time_out();
    close();
}

// Which wait ran out; the moment given to a lingering close is the connection's own affair.
void Session::count_time_out() {
    if (!metrics_ || linger_budget_ != 0) return;
    if (awaiting_request_) {
        metrics_->refused(nothing_received() ? Metrics::Refusal::idle_timeout
                                             : Metrics::Refusal::header_timeout);
    } else if (parser_ && parser_->is_header_done() && !parser_->is_done()) {
        metrics_->refused(Metrics::Refusal::body_timeout);
    } else {
        metrics_->refused(Metrics::Refusal::write_timeout);
    }
}

}  // namespace web::detail
