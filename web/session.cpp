#include "web/session.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

#include "web/ascii.hpp"
#include "web/error_page.hpp"
#include "web/framing.hpp"
#include "web/standard_error.hpp"

namespace web::detail {
namespace net = boost::asio;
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

// The peer went away or cut its body off: nothing to answer.
bool connection_over(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == http::error::partial_message;
}

// A failure in the middle of a connection's work goes to standard error, with no more than
// what it says: the log's records are the requests' own.
void report_failure(std::string_view what) noexcept {
    write_to_stderr({"connection ended by a failure: ", what, "\n"});
}

}  // namespace

Session::Session(ConnectionSocket socket, const net::ip::tcp::endpoint& peer,
                 const SessionContext& context, ConnectionPoller& poller, GateQueue& gates,
                 Executor executor)
    : socket_(std::move(socket)),
      poller_(poller),
      gates_(gates),
      executor_(executor),
      deadline_(executor),
      buffer_(context.options.limits.header_bytes + read_buffer_slack),
      header_reader_(socket_, buffer_, context.options.limits.header_bytes, context.app.metrics()),
      body_reader_(socket_, buffer_, context.body_budget, context.app.metrics(),
                   context.options.limits.body_bytes),
      lingering_(socket_, buffer_, context.app.metrics()),
      context_(context),
      metrics_(context.app.metrics()),
      remote_addr_(peer.address().to_string()),
      remote_port_(peer.port()) {
    if (metrics_) metrics_->connection_opened();
#ifndef NDEBUG
    home_thread_ = std::this_thread::get_id();
#endif
}

Session::~Session() {
    // Only a server being torn down destroys connections from another thread.
    assert(home_thread_ == std::this_thread::get_id() || executor_.context().stopped());
    if (metrics_) metrics_->connection_closed();
    context_.connections.forget(*this);
}

void Session::start() {
    context_.connections.enlist(*this);
    deadline_.on_expiry(weak_from_this(), [this] { on_deadline(); });
    self_ = shared_from_this();
    beast::error_code ec;
    watch_ = poller_.watch(socket_.native_handle(), *this, ec);
    if (ec) return close();
    socket_.newly_watched();
    guarded([this] { read_header(false); });
}

void Session::abandon() {
    awaiting_request_ = false;
    close();
}

template <class Step>
void Session::guarded(Step step) noexcept {
    // The connection lives through its own close, until the entry returns.
    const auto hold = self_;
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
    guarded([this] { resume(); });
}

void Session::gate_opened() noexcept {
    gate_waiting_ = false;
    if (resume_queued_ || phase_ != Phase::header) return;
    guarded([this] { resume(); });
}

void Session::resume() {
    switch (phase_) {
        case Phase::header:
            if ((socket_.readable() || buffer_.size() != 0) && !in_header_) continue_header();
            break;
        case Phase::body:
            continue_body();
            break;
        case Phase::writing:
            if (socket_.writable()) continue_write();
            break;
        case Phase::lingering:
            if (socket_.readable()) continue_linger();
            break;
        case Phase::handling:  // the reports are seen once the answer is out
        case Phase::closed:
            break;
    }
}

// The connection has had its share of this turn of the thread and has more to do at once: it
// goes on after the thread's other connections and handlers.
void Session::resume_soon() {
    // One queued turn at a time, however often the connection ends one with more to do.
    if (!self_ || resume_queued_) return;
    resume_queued_ = true;
    net::post(executor_, [self = self_] {
        self->resume_queued_ = false;
        self->guarded([&] { self->resume(); });
    });
}

void Session::answer_from_pool(Response response, const Exchange& exchange) {
    guarded([&] { send(std::move(response), exchange); });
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

void Session::read_header(bool just_answered) {
    const auto& limits = context_.options.limits;
    phase_ = Phase::header;
    awaiting_request_ = true;
    parser_.reset();
    if (context_.connections.stopping()) stop_requested_ = true;
    shrink_due_ = !stop_requested_ && just_answered && buffer_.size() == 0 &&
                  limits.idle_shrink_after < limits.header_timeout;
    if (shrink_due_) {
        // The next request usually follows at once, and the answer's memory is kept for it; a
        // connection that stays quiet gives it back (on_deadline).
        deadline_.set(limits.idle_shrink_after);
    } else {
        deadline_.set(stop_requested_ ? limits.idle_close_on_stop : limits.header_timeout);
    }
    if (!in_header_) {
        continue_header();
    } else {
        next_request_ = true;
    }
}

void Session::shrink() {
    // A kept connection spends most of its life here: it keeps nothing it can make anew.
    parser_.give_back();
    header_reader_.release_buffer();
    // Swapped out, as assigning an empty string would keep the memory.
    std::string().swap(head_);
    std::string().swap(body_);
}

void Session::start_parser() {
    const auto& limits = context_.options.limits;
    RequestParser& parser = parser_.make();
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
}

void Session::continue_header() {
    in_header_ = true;
    for (int served = 0;; ++served) {
        if (served == requests_per_turn) {
            resume_soon();
            break;
        }
        next_request_ = false;
        // Stopping, and the moment given to a request on its way is over: unless one has begun
        // to arrive, the connection ends.
        if (idle_expired_ && nothing_received()) {
            beast::error_code ec;
            if (socket_.available(ec) == 0 || ec) {
                linger_and_close();
                break;
            }
            socket_.try_reading();
        }
        // Nothing of a request has arrived, nor is anything there to read: the connection waits
        // holding neither parser nor buffer. It takes them again once bytes come, from the
        // memory another connection of this thread has just given back, likely still cached:
        // with many connections, memory of their own would be cold by their next request.
        if (nothing_received() && !socket_.readable()) {
            parser_.give_back();
            header_reader_.release_buffer();
            break;
        }
        // A new request waits while the gate is shut, holding nothing it can make anew. Not
        // while stopping: what has arrived by then is answered within the grace.
        const bool first = header_done_ == Clock::time_point{};
        if ((!parser_ || !parser_->got_some()) && !stop_requested_ && !gates_.open(first)) {
            if (nothing_received()) {
                parser_.give_back();
                header_reader_.release_buffer();
            }
            if (!gate_waiting_) {
                gate_waiting_ = true;
                gates_.wait(weak_from_this());
            }
            break;
        }
        if (!parser_) start_parser();
        const auto end = header_reader_.step(*parser_);
        if (!end) {
            if (nothing_received()) parser_.give_back();
            break;  // the next report goes on
        }
        on_header(*end);
        if (!next_request_ || phase_ != Phase::header) break;
    }
    in_header_ = false;
}

void Session::on_header(const HeaderEnd& end) {
    const auto& ec = end.error;
    shrink_due_ = false;
    // Gone, or cut off mid-header: there is no one to answer.
    if (end.read_failed) return close();
    awaiting_request_ = false;
    header_done_ = Clock::now();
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

    const auto& limits = context_.options.limits;
    if (!body_reader_.reserve(*parser_)) return refuse(service_unavailable());
    if (!wants_continue) {
        watch_body_pace();
        return read_body();
    }
    deadline_.set(limits.write_timeout);
    if (metrics_) metrics_->sent(continue_line.size());
    head_.assign(continue_line);
    body_.clear();
    write(AfterWrite::read_body);
}

void Session::read_body() {
    phase_ = Phase::body;
    body_reader_.begin(*parser_);
    continue_body();
}

namespace {
// How often a body being read is looked at for its pace.
constexpr std::chrono::milliseconds body_check_period{1000};
}  // namespace

void Session::watch_body_pace() {
    const auto& limits = context_.options.limits;
    body_began_ = body_progress_ = Clock::now();
    body_arrived_ = 0;
    deadline_.set(std::min<std::chrono::milliseconds>(
        {body_check_period, limits.body_timeout, limits.body_rate_grace}));
}

bool Session::body_keeps_pace() {
    const auto& limits = context_.options.limits;
    const auto now = Clock::now();
    // What has arrived: read, or waiting in the socket (the connection is told of a large
    // body's bytes only in large steps).
    beast::error_code ec;
    const std::size_t arrived = body_reader_.bytes_read() + socket_.available(ec);
    if (arrived > body_arrived_) {
        body_arrived_ = arrived;
        body_progress_ = now;
    }
    if (now - body_progress_ >= limits.body_timeout) return false;
    const auto elapsed = std::chrono::duration<double>(now - body_began_);
    if (limits.min_body_rate == 0 || elapsed < limits.body_rate_grace) return true;
    return static_cast<double>(arrived) >= static_cast<double>(limits.min_body_rate) * elapsed.count();
}

void Session::continue_body() {
    if (auto end = body_reader_.step(*parser_)) return on_body(*end);
    if (socket_.readable()) resume_soon();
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

void Session::close() {
    awaiting_request_ = false;
    phase_ = Phase::closed;
    socket_.close();
    poller_.closed(std::exchange(watch_, ConnectionPoller::none));
    deadline_.cancel();
    // Last: whoever called holds the connection until it returns.
    self_.reset();
}

void Session::on_deadline() {
    if (phase_ == Phase::closed) return;
    guarded([this] {
        if (stop_requested_ && awaiting_request_ && nothing_received()) {
            // Stopping, and no request came: unless one is arriving now, the connection ends.
            idle_expired_ = true;
            if (!in_header_) continue_header();
            return;
        }
        if (shrink_due_ && phase_ == Phase::header) {
            // Quiet since its answer: the rest of the header's time runs from here, and unless
            // a request has begun, the connection gives back the answer's memory.
            shrink_due_ = false;
            const auto& limits = context_.options.limits;
            deadline_.set(limits.header_timeout - limits.idle_shrink_after);
            if (awaiting_request_ && nothing_received()) shrink();
            return;
        }
        if (phase_ == Phase::body && body_keeps_pace()) {
            deadline_.set(body_check_period);
            return;
        }
        // Too slow: the connection ends.
        count_time_out();
        close();
    });
}

// Which wait ran out; the moment given to a lingering close is the connection's own affair.
void Session::count_time_out() {
    if (!metrics_ || lingering_.active()) return;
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
