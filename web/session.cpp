#include "web/session.hpp"

#include <sys/epoll.h>

#include <cassert>

#include "web/ascii.hpp"
#include "web/error_page.hpp"
#include "web/framing.hpp"
#include "web/standard_error.hpp"

namespace web::detail {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
// Pipelined requests answered at once, one after another, before the thread's other connections
// get their turn.
constexpr int requests_per_turn = 16;
// Reading beyond the header block is never needed at once; the cap also bounds chunk-size
// lines and trailers, which the parser only bounds by the buffer.
constexpr std::size_t read_buffer_slack = 64 * 1024;
// A lingering close: how long, and how much it reads and drops at most.
constexpr std::chrono::seconds linger_time{2};
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;

// The peer went away or cut its body off: nothing to answer.
bool connection_over(const beast::error_code& ec) {
    return ec == peer_ended || ec == boost::system::errc::connection_reset ||
           ec == http::error::partial_message;
}

// A failure in the middle of a connection's work goes to standard error, with no more than
// what it says: the log's records are the requests' own.
void report_failure(std::string_view what) noexcept {
    write_to_stderr({"connection ended by a failure: ", what, "\n"});
}

}  // namespace

template <void (Session::*Handler)()>
void Session::on_timer(void* session) noexcept {
    auto& self = *static_cast<Session*>(session);
    self.enter([&self] { (self.*Handler)(); });
}

Session::Session(ConnectionSocket socket, const PeerAddress& peer, const SessionContext& context,
                 EventLoop& loop, GateQueue& gates)
    : context_(context),
      loop_(loop),
      gates_(gates),
      socket_(std::move(socket)),
      limit_(loop.timers(), this, &on_timer<&Session::on_time_limit>),
      idle_(loop.timers(), this, &on_timer<&Session::on_idle>),
      stop_moment_(loop.timers(), this, &on_timer<&Session::on_stop_moment>),
      buffer_(context.options.limits.header_bytes + read_buffer_slack),
      header_reader_(socket_, buffer_, context.options.limits.header_bytes, context.app.metrics()),
      body_reader_(socket_, buffer_, context.body_budget, context.app.metrics(),
                   context.options.limits.body_bytes),
      body_pace_(context.options.limits),
      lingering_(socket_, buffer_, context.app.metrics()),
      metrics_(context.app.metrics()),
      peer_(peer) {
    if (metrics_) metrics_->connection_opened();
#ifndef NDEBUG
    home_thread_ = std::this_thread::get_id();
#endif
}

Session::~Session() {
    // Only a server being torn down destroys connections from another thread.
    assert(home_thread_ == std::this_thread::get_id() || context_.connections.torn_down());
    if (metrics_) metrics_->connection_closed();
    context_.connections.forget(*this);
}

void Session::start() {
    context_.connections.enlist(*this);
    self_ = shared_from_this();
    enter([this] {
        beast::error_code ec;
        watch_ = loop_.watch(socket_.native_handle(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                             *this, ec);
        if (ec) return close();
        socket_.newly_watched();
        wait_for_request(false);
        drive();
    });
}

void Session::abandon() noexcept { close(); }

template <class Step>
void Session::enter(Step step) noexcept {
    // The connection lives through its own close, until the entry returns.
    const auto hold = self_;
    if (!hold) return;
    try {
        step();
    } catch (const std::exception& failure) {
        report_failure(failure.what());
        close();
    }
}

void Session::on_events(std::uint32_t events) noexcept {
    socket_.reported(events);
    // A connection whose next turn is already queued takes it there, behind the others: a
    // report must not give it another one ahead of them.
    if (resume_queued_) return;
    enter([this] { drive(); });
}

void Session::gate_opened() noexcept {
    gate_waiting_ = false;
    if (resume_queued_ || phase_ != Phase::waiting) return;
    enter([this] { drive(); });
}

void Session::answer_from_pool(Response response, const Exchange& exchange) noexcept {
    enter([&] {
        send(std::move(response), exchange);
        drive();
    });
}

void Session::stop() noexcept {
    enter([this] {
        if (stop_ == Stop::no) stop_ = Stop::asked;
        if (phase_ == Phase::waiting && nothing_received()) {
            stop_moment_.set(context_.options.limits.idle_close_on_stop);
        }
    });
}

void Session::drive() {
    served_ = 0;
    while (step()) {
        if (served_ == requests_per_turn && phase_ == Phase::waiting) return resume_soon();
    }
}

bool Session::step() {
    switch (phase_) {
        case Phase::waiting:
            return on_waiting();
        case Phase::header:
            return socket_.readable() && on_header_bytes();
        case Phase::body:
            return on_body_bytes();
        case Phase::writing:
            return socket_.writable() && on_writable();
        case Phase::lingering:
            return socket_.readable() && on_lingering();
        case Phase::handling:  // the reports are seen once the answer is out
        case Phase::closed:
            return false;
    }
    return false;
}

// The connection has had its share of this turn of the thread and has more to do at once: it
// goes on after the thread's other connections and timers.
void Session::resume_soon() {
    if (!self_ || resume_queued_) return;
    resume_queued_ = true;
    loop_.post([self = self_] {
        self->resume_queued_ = false;
        self->enter([&] { self->drive(); });
    });
}

// ---- Waiting for a request, and its header ----

void Session::wait_for_request(bool just_answered) {
    const auto& limits = context_.options.limits;
    phase_ = Phase::waiting;
    parser_.reset();
    if (stop_ == Stop::no && context_.connections.stopping()) stop_ = Stop::asked;
    limit_.set(limits.header_timeout);
    if (stop_ != Stop::no) {
        stop_moment_.set(
            std::min<Clock::duration>(limits.idle_close_on_stop, limits.header_timeout));
    } else if (just_answered && buffer_.size() == 0 &&
               limits.idle_shrink_after < limits.header_timeout) {
        // The next request usually follows at once, and the answer's memory is kept for it; a
        // connection that stays quiet gives it back (on_idle).
        idle_.set(limits.idle_shrink_after);
    }
}

bool Session::nothing_received() const {
    return buffer_.size() == 0 && (!parser_ || !parser_->got_some());
}

bool Session::on_waiting() {
    // Stopping, and the moment given to a request on its way is over: unless one has begun to
    // arrive, the connection ends.
    if (stop_ == Stop::moment_over && buffer_.size() == 0) {
        beast::error_code ec;
        if (socket_.available(ec) == 0 || ec) {
            linger_and_close();
            return true;
        }
        socket_.try_reading();
    }
    // Nothing of a request has arrived, nor is anything there to read: the connection waits
    // holding neither parser nor buffer. It takes them again once bytes come, from the memory
    // another connection of this thread has just given back, likely still cached: with many
    // connections, memory of their own would be cold by their next request.
    if (buffer_.size() == 0 && !socket_.readable()) {
        let_go_of_parser();
        return false;
    }
    // A new request waits while the gate is shut, holding nothing it can make anew. Not while
    // stopping: what has arrived by then is answered within the grace.
    const bool first = header_done_ == Clock::time_point{};
    if (stop_ == Stop::no && !gates_.open(first)) {
        if (buffer_.size() == 0) let_go_of_parser();
        if (!gate_waiting_) {
            gate_waiting_ = true;
            gates_.wait(weak_from_this());
        }
        return false;
    }
    if (!parser_) start_parser();
    return on_header_bytes();
}

void Session::let_go_of_parser() {
    parser_.give_back();
    header_reader_.release_buffer();
}

void Session::start_parser() {
    const auto& limits = context_.options.limits;
    RequestParser& parser = parser_.make();
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
}

bool Session::on_header_bytes() {
    const auto end = header_reader_.step(*parser_);
    if (end) {
        on_header(*end);
        return true;
    }
    if (parser_->got_some()) {
        phase_ = Phase::header;
    } else if (buffer_.size() == 0) {
        parser_.give_back();
    }
    return false;  // the next report goes on
}

void Session::on_header(const HeaderEnd& end) {
    const auto& ec = end.error;
    stop_moment_.cancel();
    // Gone, or cut off mid-header: there is no one to answer.
    if (end.read_failed) return close();
    phase_ = Phase::handling;
    header_done_ = loop_.now();  // the turn's moment: the header was read in it
    if (end.folded) return refuse(bad_request("Folded header lines are not accepted."));
    if (end.unsupported_version) return refuse(version_not_supported());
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

    if (!body_reader_.reserve(*parser_)) return refuse(service_unavailable());
    if (!wants_continue) return read_body();
    limit_.set(context_.options.limits.write_timeout);
    if (metrics_) metrics_->sent(continue_line.size());
    answer_.head().assign(continue_line);
    answer_.body().clear();
    write(Then::body);
}

// ---- The body ----

void Session::read_body() {
    phase_ = Phase::body;
    limit_.set(body_pace_.begin());
    body_reader_.begin(*parser_);
}

bool Session::on_body_bytes() {
    if (auto end = body_reader_.step(*parser_)) {
        on_body(*end);
        return true;
    }
    if (socket_.readable()) resume_soon();
    return false;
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

// ---- The request handled, and its answer ----

void Session::on_request() {
    phase_ = Phase::handling;
    Request request;
    request.target.assign(parser_->get().target());
    // Refused while the parser still has the header: the answer keeps the request's version.
    if (!parse_target(request.target, request)) {
        return refuse(bad_request("The request target is malformed."));
    }
    RequestMessage message = parser_->release();
    parser_.reset();
    take_message(std::move(message), peer_, request);

    const Application& app = context_.app;
    RouteResult route = app.find_route(request);
    const Exchange exchange{{message.version(), message.keep_alive(), request.method == "HEAD"},
                            Metrics::route_slot(route),
                            Metrics::method_slot(request.method),
                            header_done_,
                            true};
    if (metrics_) metrics_->request_arrived(exchange.route, exchange.method);
    const Handling handling = handling_of(context_, route, request);
    request.in_place = handling.in_place;
    if (handling.in_place) {
        const BodyLease lease = body_reader_.take_lease();
        return send(app.handle(request, std::move(route)), exchange);
    }
    hand_to_pool(context_, loop_, std::move(request), std::move(route), body_reader_.take_lease(),
                 handling.length, [self = shared_from_this(), exchange](Response response) {
                     self->answer_from_pool(std::move(response), exchange);
                 });
}

void Session::refuse(const HttpError& error, bool header_read) {
    const bool header_done = parser_ && (header_read || parser_->is_header_done());
    unsigned version = header_done ? parser_->get().version() : 11;
    std::size_t method = header_done ? Metrics::method_slot(parser_->get().method_string()) : 0;
    parser_.reset();
    body_reader_.release();
    if (metrics_) metrics_->refused(Metrics::refusal_for(error.status()));
    send(context_.app.error_answer(error),
         Exchange{{version, false, false}, Metrics::refused_slot, method, header_done_});
}

void Session::send(Response response, Exchange exchange) {
    if (phase_ == Phase::closed) return;
    AnswerTo& request = exchange.request;
    const bool client_closes = exchange.read_whole && !request.keep_alive;
    request.keep_alive =
        request.keep_alive && stop_ == Stop::no && !context_.connections.stopping();
    const Then then = request.keep_alive ? Then::next_request
                      : client_closes    ? Then::close
                                         : Then::linger;
    const unsigned status = response.status;
    frame_answer(std::move(response), request, context_.options.server_name, answer_.head(),
                 answer_.body());
    if (metrics_) {
        metrics_->answered(exchange.route, exchange.method, status,
                           Clock::now() - exchange.started);
        metrics_->sent(answer_.size());
    }
    limit_.set(context_.options.limits.write_timeout);
    if (context_.options.before_answer) context_.options.before_answer();
    write(then);
}

void Session::write(Then then) {
    phase_ = Phase::writing;
    then_ = then;
    answer_.rewind();
}

bool Session::on_writable() {
    beast::error_code ec;
    if (answer_.write_to(socket_, ec)) {
        on_written();
    } else if (would_block(ec)) {
        return false;  // the next report goes on
    } else {
        close();
    }
    return true;
}

void Session::on_written() {
    if (then_ == Then::body) return read_body();
    answer_.drop_body();
    if (then_ == Then::close && buffer_.size() == 0) {
        // The client said it is done and nothing of it is left unread: a plain close sends no
        // reset, and there is nothing to wait for. The last read emptied the socket, unless a
        // report came since: only then is it asked what has arrived.
        if (!socket_.readable()) return close();
        beast::error_code unread_ec;
        if (socket_.available(unread_ec) == 0 && !unread_ec) return close();
    }
    if (then_ != Then::next_request) return linger_and_close();
    if (!no_delay_) {
        // A kept connection may carry answers back to back (pipelined requests), which must not
        // wait for the peer's delayed acknowledgement of the one before. A single answer, sent
        // in one write, never waits: the option is set only once a connection is kept.
        beast::error_code option_ec;
        socket_.set_no_delay(option_ec);
        no_delay_ = true;
    }
    ++served_;
    wait_for_request(true);
}

// ---- The end ----

// The peer may still be sending (a body refused unread, for instance): see LingeringClose.
void Session::linger_and_close() {
    idle_.cancel();
    stop_moment_.cancel();
    limit_.set(linger_time);
    if (!lingering_.start(linger_bytes)) return close();
    phase_ = Phase::lingering;
    socket_.try_reading();
}

bool Session::on_lingering() {
    if (lingering_.drain()) {
        close();
        return true;
    }
    if (socket_.readable()) resume_soon();
    return false;
}

void Session::close() noexcept {
    phase_ = Phase::closed;
    socket_.close();
    loop_.closed(std::exchange(watch_, EventLoop::none));
    limit_.cancel();
    idle_.cancel();
    stop_moment_.cancel();
    // Last: whoever called holds the connection until it returns.
    self_.reset();
}

// ---- The timers ----

// No limit holds while the application has the request: the answer sets the next.
void Session::on_time_limit() {
    if (phase_ == Phase::handling) return;
    // What has arrived: read, or waiting in the socket (the connection is told of a large
    // body's bytes only in large steps).
    beast::error_code ec;
    if (phase_ == Phase::body &&
        body_pace_.keeps_pace(body_reader_.bytes_read() + socket_.available(ec))) {
        limit_.set(BodyPace::check_period);
        return;
    }
    // Too slow: the connection ends.
    count_time_out();
    close();
}

// Quiet since its answer: unless a request has begun, the connection gives back the answer's
// memory.
void Session::on_idle() {
    if (phase_ == Phase::waiting && nothing_received()) shrink();
}

void Session::shrink() {
    // A kept connection spends most of its life here: it keeps nothing it can make anew.
    let_go_of_parser();
    answer_.shrink();
}

void Session::on_stop_moment() {
    if (phase_ == Phase::waiting && nothing_received()) {
        // Stopping, and no request came: unless one is arriving now, the connection ends.
        stop_ = Stop::moment_over;
        return drive();
    }
    // A request on its way had the moment to arrive whole, and did not.
    count_time_out();
    close();
}

// Which wait ran out; the moment given to a lingering close is the connection's own affair.
void Session::count_time_out() {
    if (!metrics_) return;
    switch (phase_) {
        case Phase::waiting:
            return metrics_->refused(nothing_received() ? Metrics::Refusal::idle_timeout
                                                        : Metrics::Refusal::header_timeout);
        case Phase::header:
            return metrics_->refused(Metrics::Refusal::header_timeout);
        case Phase::body:
            return metrics_->refused(Metrics::Refusal::body_timeout);
        case Phase::writing:
            return metrics_->refused(then_ == Then::body ? Metrics::Refusal::body_timeout
                                                         : Metrics::Refusal::write_timeout);
        case Phase::handling:
        case Phase::lingering:
        case Phase::closed:
            return;
    }
}

}  // namespace web::detail
