#pragma once
// Test support: a clock that moves only when a test moves it, and a timer on that clock with
// the calls of an Asio waitable timer that the connection's timing classes use. A wait ends
// when the test moves the clock past its expiry, or, as with Asio, with operation_aborted when
// the timer is cancelled or set again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace testing_support {

struct FakeClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return now_; }
    static inline time_point now_{};
};

class FakeTimer {
public:
    using clock_type = FakeClock;
    using Handler = std::function<void(const boost::system::error_code&)>;

    explicit FakeTimer(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
        all().push_back(this);
    }
    ~FakeTimer() { std::erase(all(), this); }
    FakeTimer(const FakeTimer&) = delete;
    FakeTimer& operator=(const FakeTimer&) = delete;

    const boost::asio::any_io_executor& get_executor() const { return executor_; }
    FakeClock::time_point expiry() const { return expiry_; }
    void expires_at(FakeClock::time_point when) {
        cancel();
        expiry_ = when;
    }
    void expires_after(FakeClock::duration within) { expires_at(FakeClock::now() + within); }
    void async_wait(Handler handler) { waiting_ = std::move(handler); }
    void cancel() {
        if (waiting_) ended_.push_back(std::exchange(waiting_, nullptr));
    }

    // Moves the clock on by `by`, then ends every wait that is due or was cancelled, also
    // those that the handlers start, until none is left. The number of handlers run.
    static std::size_t advance(FakeClock::duration by = {}) {
        FakeClock::now_ += by;
        std::size_t ran = 0;
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < all().size(); ++i) {
                FakeTimer* timer = all()[i];
                if (!timer->ended_.empty()) {
                    Handler handler = std::move(timer->ended_.front());
                    timer->ended_.erase(timer->ended_.begin());
                    handler(boost::asio::error::operation_aborted);
                } else if (timer->waiting_ && timer->expiry_ <= FakeClock::now()) {
                    std::exchange(timer->waiting_, nullptr)({});
                } else {
                    continue;
                }
                ++ran;
                more = true;
                break;  // a handler may have made or destroyed timers
            }
        }
        return ran;
    }

private:
    static std::vector<FakeTimer*>& all() {
        static std::vector<FakeTimer*> timers;
        return timers;
    }

    boost::asio::any_io_executor executor_;
    FakeClock::time_point expiry_{};
    Handler waiting_;
    std::vector<Handler> ended_;
};

}  // namespace testing_support
