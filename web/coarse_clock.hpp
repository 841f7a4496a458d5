#pragma once
// The clock of connection time-outs: the monotonic clock as of the kernel's last tick. A
// connection reads it a few times per request; a reading costs a few nanoseconds, where the
// precise clock's costs some thirty on a virtual machine. It runs behind the precise clock by
// at most a tick (a few milliseconds), so a time-out ends at most that much late, and time-outs
// are a second or more.

#include <time.h>

#include <chrono>

namespace web::detail {

struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

}  // namespace web::detail
