#include "shell/stop_watcher.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <string_view>

#include "web/standard_error.hpp"

namespace shell {
namespace {

using std::chrono::steady_clock;

// After the grace, a moment for the listener to wind down by itself, then the console's last
// moment: with a console that takes everything, the process is gone within a moment of the
// grace; with one that takes nothing, within these one and a half seconds more, 6.5 s from the
// signal in all, well within the unit's TimeoutStopSec of 8 s. The backlog a console that
// falls behind may hold (see shell/startup.cpp) is written in that second at 128 KiB/s.
constexpr auto wind_down = std::chrono::milliseconds(500);
constexpr auto console_moment = std::chrono::milliseconds(1000);
constexpr auto second_signal_moment = std::chrono::milliseconds(500);

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Waits for a stop signal until `until` (forever when it is max()); true when one came.
bool wait_for_signal(steady_clock::time_point until) {
    const sigset_t signals = stop_signals();
    while (true) {
        if (until == steady_clock::time_point::max()) {
            int taken = 0;
            if (::sigwait(&signals, &taken) == 0) return true;
            continue;
        }
        auto left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return false;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (::sigtimedwait(&signals, nullptr, &wait) > 0) return true;
        // EAGAIN: the time is up; EINTR: another signal interrupted the wait, go on.
    }
}

std::atomic<steady_clock::rep> stop_began{0};  // steady time of the first stop signal; 0: none

}  // namespace

StopWatcher::StopWatcher(web::Server& server, std::chrono::seconds grace,
                         FinishConsole finish_console)
    : server_(server), grace_(grace), finish_console_(std::move(finish_console)) {
    thread_ = std::thread([this] { watch(); });
    thread_.detach();  // it lives until the process ends
}

void StopWatcher::watch() {
    wait_for_signal(steady_clock::time_point::max());
    const auto began = steady_clock::now();
    stop_began.store(began.time_since_epoch().count());
    server_.stop();
    const auto hard_stop = began + grace_ + wind_down;
    if (wait_for_signal(hard_stop)) {
        end_process(steady_clock::now() + second_signal_moment, 0,
                    "second stop signal: ending at once\n");
    }
    end_process(steady_clock::now() + console_moment, 0,
                "stop: work still in progress after the grace is abandoned\n");
}

void StopWatcher::served(int status) {
    auto began = stop_began.load();
    auto deadline = began == 0 ? steady_clock::now() + console_moment
                               : steady_clock::time_point(steady_clock::duration(began)) + grace_ +
                                     wind_down + console_moment;
    end_process(deadline, status);
}

void StopWatcher::end_process(SteadyTime console_deadline, int status, std::string_view why) {
    // The first to get here ends the process; anyone else waits for that.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (!why.empty()) web::write_to_stderr({why});
    if (finish_console_) finish_console_(console_deadline);
    ::_exit(status);
}

}  // namespace shell
