#pragma once
// One HTTP connection, as a machine of phases: it waits for a request, reads its header and
// body, has the application answer it (here or on the worker pool), writes the answer, and only
// then waits for the next one, so pipelined requests are answered in order without a queue.
//
// A connection is made, used and destroyed on the one event loop whose thread accepted it.
// Whatever reaches it (a report on its socket, one of its timers, the gate, an answer back from
// the pool, the stop) enters through drive(), which runs the handler of the current phase for
// as long as each moves the connection on, and stops where one must wait. The reading of a
// header block (HeaderReader) and of a body (BodyReader) and the polite close (LingeringClose)
// are parts of their own; handing a request to the application is request_handoff's.
//
// It owns itself while its socket is open: the loop's reports, its timers and the stop reach it
// by plain references that never keep it alive.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "web/answer_buffer.hpp"
#include "web/body_pace.hpp"
#include "web/body_reader.hpp"
#include "web/connection_registry.hpp"
#include "web/connection_socket.hpp"
#include "web/connection_types.hpp"
#include "web/event_loop.hpp"
#include "web/header_reader.hpp"
#include "web/lingering_close.hpp"
#include "web/parser_slot.hpp"
#include "web/peer_address.hpp"
#include "web/request_gate.hpp"
#include "web/request_handoff.hpp"

namespace web::detail {

class Session final : public std::enable_shared_from_this<Session>,
                      public ConnectionRegistry::Entry,
                      public EventLoop::Watcher,
                      public GateQueue::Waiter {
public:
    // `loop` and `gates` are those of the thread that accepted the connection.
    Session(ConnectionSocket socket, const PeerAddress& peer, const SessionContext& context,
            EventLoop& loop, GateQueue& gates);
    ~Session();

    // From here on the session lives as long as its socket is open.
    void start();
    // Ends the connection once it is idle: after the answer in progress, or, when it waits for
    // a request of which nothing has arrived, a short moment later (cleanly, without a reset)
    // unless a request arrives meanwhile. On the connection's own thread.
    void stop() noexcept;
    EventLoop& loop() noexcept { return loop_; }
    // Ends the connection at once, without a word (the server is being torn down).
    void abandon() noexcept;

    void on_events(std::uint32_t events) noexcept override;
    void gate_opened() noexcept override;
    // An answer back from the worker pool, on the connection's own thread.
    void answer_from_pool(Response response, const Exchange& exchange) noexcept;

private:
    // Waiting: no byte of the next request has reached the parser (some may be buffered,
    // pipelined behind the last one). Header: part of a header block has.
    enum class Phase { waiting, header, body, handling, writing, lingering, closed };
    // What follows once a write is out.
    enum class Then { next_request, close, linger, body };
    // A stop asked for, and whether the moment it gives a request on its way is over.
    enum class Stop { no, asked, moment_over };

    // Runs `step` as an entry into the connection: a failure that escapes ends the connection,
    // never the thread, and the connection lives until the entry returns.
    template <class Step>
    void enter(Step step) noexcept;
    // Runs the phases' handlers for as long as they move on.
    void drive();
    // The current phase's handler: true when the connection moved on and the next handler runs.
    bool step();
    // Runs drive() again after the thread's other work, once, however often it is asked.
    void resume_soon();

    void wait_for_request(bool just_answered);
    bool on_waiting();
    bool on_header_bytes();
    void on_header(const HeaderEnd& end);
    void read_body();
    bool on_body_bytes();
    void on_body(const BodyEnd& end);
    void on_request();
    // `header_read`: the parser itself refused a header block it read whole.
    void refuse(const HttpError& error, bool header_read = false);
    void send(Response response, Exchange exchange);
    void write(Then then);
    bool on_writable();
    void on_written();
    void linger_and_close();
    bool on_lingering();
    void close() noexcept;

    // The timers, each an entry into the connection through on_timer.
    template <void (Session::*Handler)()>
    static void on_timer(void* session) noexcept;
    void on_time_limit();
    void on_idle();
    void on_stop_moment();
    // While waiting, it holds neither parser nor buffer (see on_waiting); a long wait gives
    // back the answer's memory as well.
    void let_go_of_parser();
    void shrink();
    void start_parser();
    bool nothing_received() const;
    void count_time_out();

    const SessionContext& context_;
    EventLoop& loop_;
    GateQueue& gates_;
    ConnectionSocket socket_;
    EventLoop::Token watch_ = EventLoop::none;
    std::shared_ptr<Session> self_;  // while the socket is open
    Phase phase_ = Phase::waiting;
    Then then_ = Then::next_request;
    Stop stop_ = Stop::no;
    // The current phase's time limit (header, body pace, write, lingering close); the moment a
    // kept connection gives back the memory of its last answer; the moment a stop gives.
    // A timer that fires in a phase it no longer concerns does nothing: cancelling each at
    // every change of phase would reorder the loop's timers several times per request.
    Timer limit_;
    Timer idle_;
    Timer stop_moment_;
    ReadBuffer buffer_;
    // None while waiting for a request to begin, nor its block once the wait is long.
    ParserSlot parser_;
    HeaderReader header_reader_;
    BodyReader body_reader_;
    BodyPace body_pace_;
    LingeringClose lingering_;
    AnswerBuffer answer_;
    Metrics* metrics_;  // null when nothing is counted
    PeerAddress peer_;
    std::chrono::steady_clock::time_point header_done_{};  // when the last header block ended
    int served_ = 0;                                       // requests answered in this turn
    bool no_delay_ = false;                                // TCP_NODELAY is set
    bool resume_queued_ = false;  // a turn of its own is posted behind the thread's other work
    bool gate_waiting_ = false;   // it is in the gate's queue
#ifndef NDEBUG
    std::thread::id home_thread_;  // the one thread that may touch this connection
#endif
};

}  // namespace web::detail
