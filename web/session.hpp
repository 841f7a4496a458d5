#pragma once
// One HTTP connection: reads a request, hands it to the application, writes the answer, and
// only then reads the next one, so pipelined requests are answered in order without a queue.
// A connection is made, used and destroyed on the one I/O thread that owns its socket. The
// session decides what happens next; the reading of a header block (HeaderReader) and of a
// body (BodyReader), the time-outs (Deadline) and the polite close (LingeringClose) are each
// done by a part of its own.
//
// The session reads and writes its socket itself, as far as the socket allows at once, and
// otherwise waits for the poller's next report on it (see ConnectionPoller). It owns itself
// while its socket is open: the poller's reports, its deadline and the stop reach it by plain
// references that never keep it alive.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "web/application.hpp"
#include "web/body_budget.hpp"
#include "web/body_reader.hpp"
#include "web/connection_memory.hpp"
#include "web/connection_poller.hpp"
#include "web/connection_registry.hpp"
#include "web/connection_socket.hpp"
#include "web/connection_types.hpp"
#include "web/deadline.hpp"
#include "web/header_reader.hpp"
#include "web/lingering_close.hpp"
#include "web/parser_slot.hpp"
#include "web/request_gate.hpp"
#include "web/response_head.hpp"
#include "web/server_options.hpp"
#include "web/worker_pool.hpp"

namespace web::detail {

// What a session uses of the server that accepted it.
struct SessionContext {
    const Application& app;
    const ServerOptions& options;
    BodyBudget& body_budget;
    WorkerPool& workers;
    ConnectionRegistry& connections;
};

class Session final : public std::enable_shared_from_this<Session>,
                public ConnectionRegistry::Entry,
                public ConnectionPoller::Watcher,
                public GateQueue::Waiter {
public:
    // `peer` is the address the connection was accepted from; `poller`, `gates` and `executor`
    // are those of the I/O thread that makes the session.
    Session(ConnectionSocket socket, const boost::asio::ip::tcp::endpoint& peer,
            const SessionContext& context, ConnectionPoller& poller, GateQueue& gates,
            Executor executor);
    ~Session();

    // From here on the session lives as long as its socket is open.
    void start();
    // Ends the connection once it is idle: after the answer in progress, or, when it waits for
    // a request of which nothing has arrived, a short moment later (cleanly, without a reset)
    // unless a request arrives meanwhile. Runs on the connection's own thread.
    void stop();
    // The executor of the connection's thread.
    Executor executor() { return executor_; }
    // Ends the connection at once, without a word (the server is being torn down).
    void abandon();

    void on_events(std::uint32_t events) noexcept override;
    void gate_opened() noexcept override;

private:
    // What the answer needs to know of its request once the request itself is handed on.
    struct Exchange {
        AnswerTo request;
        // For the metrics: the request's labels and when its header block was complete.
        std::size_t route = Metrics::refused_slot;
        std::size_t method = 0;
        std::chrono::steady_clock::time_point started{};
        // The request was read whole (it was not refused part-way): when it asked to close
        // the connection, the client has nothing more to send.
        bool read_whole = false;
    };
    // What the connection does, and what the poller's reports wake it for.
    enum class Phase { header, body, handling, writing, lingering, closed };
    // What follows once a write is out.
    enum class AfterWrite { read_next, close, linger, read_body };

    // Runs an entry into the connection (a report, a deadline, an answer coming back): a
    // failure that escapes ends the connection, never the thread.
    template <class Step>
    void guarded(Step step) noexcept;
    // Goes on with what the connection is doing, as far as the socket allows.
    void resume();
    void resume_soon();
    // `just_answered`: the client has this connection's answer only now, and unless it pipelined
    // its next request, the connection waits for it keeping the answer's memory, for a while.
    void read_header(bool just_answered);
    // Gives back all the connection can make anew, while it waits for a request to begin.
    void shrink();
    void start_parser();
    // Reads and answers requests for as long as they come without waiting: answers written at
    // once come back here, rather than nesting one call in another per pipelined request.
    void continue_header();
    void on_header(const HeaderEnd& end);
    void read_body();
    // From now on, the body is watched for its pace: checked every moment, cut when it stops
    // or falls below the minimum rate after the grace (ServerLimits::body_timeout and after).
    void watch_body_pace();
    bool body_keeps_pace();
    void continue_body();
    void on_body(const BodyEnd& end);
    void on_request();
    // An answer back from the worker pool, on the connection's own thread.
    void answer_from_pool(Response response, const Exchange& exchange);
    void hand_to_workers(Request request, RouteResult route, const Exchange& exchange,
                         JobLength length);
    // `header_read`: the parser itself refused a header block it read whole.
    void refuse(const HttpError& error, bool header_read = false);
    void send(Response response, Exchange exchange);
    // Writes `head_` and `body_`, then goes on as `after` says.
    void write(AfterWrite after);
    void continue_write();
    void on_written(AfterWrite after);
    void linger_and_close();
    void continue_linger();
    void close();
    void on_deadline();
    bool nothing_received() const;
    void count_time_out();

    ConnectionSocket socket_;
    ConnectionPoller& poller_;
    ConnectionPoller::Token watch_ = ConnectionPoller::none;
    GateQueue& gates_;
    Executor executor_;
    std::shared_ptr<Session> self_;  // while the socket is open
    Phase phase_ = Phase::header;
    Deadline deadline_;  // none while the application has the request
    ReadBuffer buffer_;
    // None while waiting for a request to begin, nor its block once the wait is long.
    ParserSlot parser_;
    HeaderReader header_reader_;
    BodyReader body_reader_;
    LingeringClose lingering_;
    std::string head_;  // the answer's status line and headers, kept while it is written
    std::string body_;
    std::size_t written_ = 0;  // of head_ and body_
    AfterWrite after_write_ = AfterWrite::read_next;
    const SessionContext& context_;
    Metrics* metrics_;                                     // null when nothing is counted
    std::chrono::steady_clock::time_point header_done_{};  // when the last header block ended
    // Of the body being read: when its clock started, how much of it had arrived at the last
    // check, and when that last grew.
    std::chrono::steady_clock::time_point body_began_{};
    std::chrono::steady_clock::time_point body_progress_{};
    std::size_t body_arrived_ = 0;
    std::string remote_addr_;
    unsigned short remote_port_ = 0;
    bool awaiting_request_ = false;  // a header block is being read
    bool stop_requested_ = false;
    bool no_delay_ = false;      // TCP_NODELAY is set
    bool idle_expired_ = false;  // stopping, and the moment given to a request on its way is over
    bool shrink_due_ = false;    // the deadline is the moment an idle kept connection shrinks
    bool in_header_ = false;     // continue_header is running, further up the stack
    bool next_request_ = false;  // an answer went out at once: continue_header reads on
    bool resume_queued_ = false;  // its next turn is posted behind the thread's other work
    bool gate_waiting_ = false;   // its next request waits for the request gate
#ifndef NDEBUG
    std::thread::id home_thread_;  // the one thread that may touch this connection
#endif
};

}  // namespace web::detail
