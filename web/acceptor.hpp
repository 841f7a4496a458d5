#pragma once
// One event loop's listening socket: it accepts the connections waiting and makes each one's
// session on this loop, where it then lives. Past the connection limit, or out of descriptors,
// a connection is answered 503 at once and closed.

#include <sys/socket.h>

#include <mutex>
#include <shared_mutex>

#include "web/event_loop.hpp"
#include "web/metrics.hpp"
#include "web/request_gate.hpp"
#include "web/request_handoff.hpp"

namespace web::detail {

// Kept open to be given up when descriptors run out: with it closed, a connection waiting in
// the backlog can still be taken and answered, instead of hanging there until one frees up.
// Every loop accepts through it: the descriptor it frees goes to the connection it is freed
// for, never to one another loop accepts meanwhile, or the spare would be lost for good.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // accept4() on `listener`, non-blocking and close-on-exec, while no spare is given up.
    int accept(int listener, sockaddr_storage& address, socklen_t& length);
    // Runs `use` with the spare closed, and opens it again: false when there was none.
    template <class Use>
    bool give_up_for(Use use) {
        std::unique_lock lock(mutex_);
        if (descriptor_ < 0) return false;
        close_it();
        use();
        open_it();
        return descriptor_ >= 0;
    }

private:
    void open_it();
    void close_it();

    std::shared_mutex mutex_;
    int descriptor_ = -1;
};

class Acceptor final : public EventLoop::Watcher {
public:
    // Takes `listener`, a listening socket, for `loop`, whose `gates` its connections wait on.
    Acceptor(int listener, const SessionContext& context, SpareDescriptor& spare, EventLoop& loop,
             GateQueue& gates);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // On the loop's thread: from here on until close(), connections are accepted.
    void start();
    void close() noexcept;

    void on_events(std::uint32_t events) noexcept override;

private:
    void accept_waiting();
    void after_failed_accept(int error);
    // Answers 503 without waiting, as far as the socket takes it at once, and shuts it down;
    // closes it too when `closes` (otherwise its owner does).
    void turn_away(int descriptor, Metrics::Refusal reason, bool closes = true);
    void watch();

    const SessionContext& context_;
    SpareDescriptor& spare_;
    EventLoop& loop_;
    GateQueue& gates_;
    int listener_;  // -1 once closed
    EventLoop::Token watch_ = EventLoop::none;
    Timer retry_;  // after a failed accept, the wait before the next
};

}  // namespace web::detail
