// The session's answering side: a request handed to the application (here or on the worker
// pool), the answer framed and written, and what follows it: the next request, a close, or a
// lingering close.

#include <sys/uio.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <span>

#include "web/ascii.hpp"
#include "web/error_page.hpp"
#include "web/in_place.hpp"
#include "web/response_head.hpp"
#include "web/session.hpp"

namespace web::detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1024 * 1024;

// The headers as the application sees them: names lower-cased, values as sent, in order.
Pairs header_pairs(const http::request<http::string_body>& message) {
    Pairs headers;
    headers.reserve(8);
    for (const auto& field : message) {
        headers.emplace_back(ascii::lowered(field.name_string()), std::string(field.value()));
    }
    return headers;
}

}  // namespace

void Session::on_request() {
    phase_ = Phase::handling;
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
    request.headers = header_pairs(message);
    request.body = std::move(message.body());
    request.remote_addr = remote_addr_;
    request.remote_port = remote_port_;

    const Application& app = context_.app;
    RouteResult route = app.find_route(request);
    Exchange exchange{{message.version(), message.keep_alive(), request.method == "HEAD"},
                      Metrics::route_slot(route),
                      Metrics::method_slot(request.method),
                      header_done_,
                      true};
    if (metrics_) metrics_->request_arrived(exchange.route, exchange.method);
    // Decoding a large body (a form, JSON, its rendering in the log) takes time that must not
    // hold up the other connections of this thread, whatever the route. A small one is handled
    // here unless its route needs the pool for it.
    Placement placement = Placement::pool;
    if (request.body.size() <= context_.options.limits.in_place_body_bytes) {
        placement = Application::placement_of(route, request);
    }
    if (placement == Placement::in_place ||
        (placement == Placement::either && !context_.workers.takes_short_job())) {
        const BodyLease lease = body_reader_.take_lease();
        const InPlaceScope in_place;
        return send(app.handle(request, std::move(route)), exchange);
    }
    hand_to_workers(std::move(request), std::move(route), exchange,
                    placement == Placement::either ? JobLength::short_job : JobLength::any);
}

// The answer comes back to the connection's own thread, with the connection's last hold.
void Session::hand_to_workers(Request request, RouteResult route, const Exchange& exchange,
                              JobLength length) {
    BodyLease lease = body_reader_.take_lease();
    // While the handler runs on the pool, nothing is pending on the connection's own context:
    // count the handoff as work there, so that a stopping server waits for the answer.
    auto home = net::prefer(executor_, net::execution::outstanding_work.tracked);
    if (metrics_) metrics_->job_queued();
    context_.workers.submit(
        [self = shared_from_this(), request = std::move(request), lease = std::move(lease),
         route = std::move(route), exchange, home]() mutable {
            Metrics* metrics = self->metrics_;
            if (metrics) metrics->job_started();
            Response response = self->context_.app.handle(request, std::move(route));
            request = Request();
            lease.release();
            net::post(home,
                      [self = std::move(self), response = std::move(response), exchange]() mutable {
                          self->answer_from_pool(std::move(response), exchange);
                      });
            if (metrics) metrics->job_finished();
        },
        length);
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
    request.keep_alive = request.keep_alive && !stop_requested_ && !context_.connections.stopping();
    const AfterWrite after = request.keep_alive ? AfterWrite::read_next
                             : client_closes    ? AfterWrite::close
                                                : AfterWrite::linger;
    const unsigned status = response.status;
    frame_answer(std::move(response), request, context_.options.server_name, head_, body_);
    if (metrics_) {
        metrics_->answered(exchange.route, exchange.method, status,
                           Clock::now() - exchange.started);
        metrics_->sent(head_.size() + body_.size());
    }
    deadline_.set(context_.options.limits.write_timeout);
    write(after);
}

void Session::write(AfterWrite after) {
    phase_ = Phase::writing;
    after_write_ = after;
    written_ = 0;
    continue_write();
}

void Session::continue_write() {
    const std::size_t total = head_.size() + body_.size();
    while (written_ < total) {
        std::array<iovec, 2> pieces{};
        std::size_t count = 0;
        if (written_ < head_.size()) {
            pieces[count++] = {head_.data() + written_, head_.size() - written_};
        }
        const std::size_t body_from = written_ > head_.size() ? written_ - head_.size() : 0;
        if (body_from < body_.size()) {
            pieces[count++] = {body_.data() + body_from, body_.size() - body_from};
        }
        beast::error_code ec;
        const std::size_t n = socket_.send(std::span(pieces.data(), count), ec);
        if (ec == net::error::would_block) return;  // the next report goes on
        if (ec) return close();
        written_ += n;
    }
    on_written(after_write_);
}

void Session::on_written(AfterWrite after) {
    if (after == AfterWrite::read_body) {
        watch_body_pace();
        return read_body();
    }
    body_ = std::string();
    if (after == AfterWrite::close && buffer_.size() == 0) {
        // The client said it is done and nothing of it is left unread: a plain close sends no
        // reset, and there is nothing to wait for.
        beast::error_code unread_ec;
        if (socket_.available(unread_ec) == 0 && !unread_ec) return close();
    }
    if (after != AfterWrite::read_next) return linger_and_close();
    if (!no_delay_) {
        // A kept connection may carry answers back to back (pipelined requests), which must not
        // wait for the peer's delayed acknowledgement of the one before. A single answer, sent
        // in one write, never waits: the option is set only once a connection is kept.
        beast::error_code option_ec;
        socket_.set_no_delay(option_ec);
        no_delay_ = true;
    }
    read_header(true);
}

// The peer may still be sending (a body refused unread, for instance): see LingeringClose.
void Session::linger_and_close() {
    awaiting_request_ = false;
    shrink_due_ = false;
    deadline_.set(std::chrono::seconds(2));
    if (!lingering_.start(4 * mib)) return close();
    phase_ = Phase::lingering;
    continue_linger();
}

void Session::continue_linger() {
    if (lingering_.drain()) return close();
    if (socket_.readable()) resume_soon();
}

}  // namespace web::detail
