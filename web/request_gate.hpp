#pragma once
// Something outside the listener that new requests wait for, such as a log that falls behind:
// while the gate is shut, connections do not begin reading their next request (a request
// already begun is read and answered, and answers already owed are written), so a slow
// consumer of what requests produce slows every connection down a little, instead of stalling
// a whole I/O thread and everyone on it. The connections of each I/O thread that wait look at
// the gate again every few milliseconds, on their own thread, while any of them waits.

#include <chrono>
#include <memory>
#include <vector>

#include "web/event_loop.hpp"

namespace web {

class RequestGate {
public:
    virtual ~RequestGate() = default;
    // Whether a new request may be taken now, the connection's first one when `first`; called
    // from every I/O thread, it must be cheap.
    virtual bool open(bool first) const noexcept = 0;
};

namespace detail {

// The connections of one I/O thread waiting for the gate; touched on that thread only.
class GateQueue {
public:
    class Waiter {
    public:
        virtual void gate_opened() noexcept = 0;

    protected:
        ~Waiter() = default;
    };

    // How long the waiting connections wait before they look at the gate again.
    static constexpr std::chrono::milliseconds recheck{5};

    // `gate` may be null: the gate is always open.
    GateQueue(const RequestGate* gate, EventLoop& loop)
        : gate_(gate), timer_(loop.timers(), this, [](void* queue) noexcept {
              static_cast<GateQueue*>(queue)->look();
          }) {}

    bool open(bool first) const noexcept { return gate_ == nullptr || gate_->open(first); }
    // `waiter` is told once the gate has been seen open for the connections' next requests,
    // unless it is gone by then.
    void wait(std::weak_ptr<Waiter> waiter);

private:
    void look() noexcept;

    const RequestGate* gate_;
    Timer timer_;  // pending while any connection waits
    std::vector<std::weak_ptr<Waiter>> waiting_;
};

}  // namespace detail
}  // namespace web
