#pragma once
// The pace of a body being read: no byte of it for ServerLimits::body_timeout ends the
// connection, and once the grace has passed, neither may it have come slower on average than
// the minimum rate since it began. A body trickled to keep its connection and its share of the
// body budget is cut after the grace; an honest slow link (a 2G modem sends 5 KB/s) is not.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "web/server_options.hpp"

namespace web::detail {

class BodyPace {
public:
    using Clock = std::chrono::steady_clock;
    // How often the pace is looked at.
    static constexpr std::chrono::milliseconds check_period{1000};

    explicit BodyPace(const ServerLimits& limits) : limits_(limits) {}

    // The body begins now: when it is first to be looked at.
    Clock::duration begin() {
        began_ = progress_ = Clock::now();
        arrived_ = 0;
        return std::min<Clock::duration>(
            {check_period, limits_.body_timeout, limits_.body_rate_grace});
    }

    // `arrived`: the body's bytes read or waiting in the socket by now. False when it is too
    // slow.
    bool keeps_pace(std::size_t arrived) {
        const auto now = Clock::now();
        if (arrived > arrived_) {
            arrived_ = arrived;
            progress_ = now;
        }
        if (now - progress_ >= limits_.body_timeout) return false;
        const auto elapsed = std::chrono::duration<double>(now - began_);
        if (limits_.min_body_rate == 0 || elapsed < limits_.body_rate_grace) return true;
        return static_cast<double>(arrived) >=
               static_cast<double>(limits_.min_body_rate) * elapsed.count();
    }

private:
    const ServerLimits& limits_;
    Clock::time_point began_{};
    Clock::time_point progress_{};  // when the bytes arrived last grew
    std::size_t arrived_ = 0;       // at the last look
};

}  // namespace web::detail
