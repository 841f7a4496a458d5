#pragma once
// A connection's moving deadline: one timer per connection that watches whichever deadline is
// current. Moving the deadline later, which every request does, only stores a time: the timer,
// when it fires, waits again for the rest. Only a deadline earlier than the timer's moves the
// timer itself.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "web/coarse_clock.hpp"
#include "web/connection_memory.hpp"

namespace web::detail {

// `Timer` is an Asio waitable timer, or a stand-in with the same calls whose clock a test
// moves by hand.
template <class Timer>
class BasicDeadline {
public:
    using Clock = typename Timer::clock_type;

    template <class Executor>
    explicit BasicDeadline(const Executor& executor) : timer_(executor) {}

    // `expired` runs on the timer's executor when a deadline passes, while `owner` lives: a
    // pending watch never keeps its owner alive.
    void on_expiry(std::weak_ptr<void> owner, std::function<void()> expired) {
        owner_ = std::move(owner);
        expired_ = std::move(expired);
    }

    // The deadline is now `within` from now, whatever it was.
    void set(typename Clock::duration within) {
        deadline_ = Clock::now() + within;
        if (!watching_) {
            watch();
        } else if (deadline_ < timer_.expiry()) {
            timer_.expires_at(deadline_);  // the pending wait ends early and waits again
        }
    }

    // No deadline, until the next set (while the application has the request).
    void clear() { deadline_ = Clock::time_point::max(); }

    // No deadline, and the timer's wait ends at once (the connection is closed).
    void cancel() {
        clear();
        timer_.cancel();
    }

private:
    void watch() {
        watching_ = true;
        timer_.expires_at(deadline_);
        // The pending wait lasts as long as the connection is idle: it is kept in connection
        // memory, with the connection's other long-lived parts.
        timer_.async_wait(boost::asio::bind_allocator(ConnectionAllocator<void>(),
                                                      [this, owner = owner_](const auto&) {
                                                          auto held = owner.lock();
                                                          if (!held) return;
                                                          watching_ = false;
                                                          if (deadline_ == Clock::time_point::max())
                                                              return;
                                                          if (Clock::now() < deadline_)
                                                              return watch();
                                                          expired_();
                                                      }));
    }

    Timer timer_;
    typename Clock::time_point deadline_ = Clock::time_point::max();
    bool watching_ = false;  // a wait on the timer is pending
    std::weak_ptr<void> owner_;
    std::function<void()> expired_;
};

using Deadline = BasicDeadline<boost::asio::basic_waitable_timer<
    CoarseClock, boost::asio::wait_traits<CoarseClock>, boost::asio::io_context::executor_type>>;

}  // namespace web::detail
