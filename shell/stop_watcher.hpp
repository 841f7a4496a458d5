#pragma once
// How the process ends. SIGINT or SIGTERM stop the server, which closes idle connections and
// finishes the answers in progress within its grace. Whatever still holds on after that (a
// handler that runs on, a console that takes no more output) does not keep the process alive:
// the watcher ends it, writing out as much of the console as it can in a short last moment.

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "web/server.hpp"

namespace shell {

class StopWatcher {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    // Writes out the console's records until the deadline.
    using FinishConsole = std::function<void(SteadyTime deadline)>;

    // Takes SIGINT and SIGTERM, which must be blocked in every thread (block_stop_signals).
    // After the first, `server` stops, and the process ends at the latest `grace` plus a
    // moment later; a second one ends it at once.
    StopWatcher(web::Server& server, std::chrono::seconds grace, FinishConsole finish_console);
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // Serving has ended: writes out the console and ends the process with `status`, without
    // waiting for threads that are still busy.
    [[noreturn]] void served(int status);

private:
    void watch();
    [[noreturn]] void end_process(SteadyTime console_deadline, int status,
                                  std::string_view why = {});

    web::Server& server_;
    std::chrono::seconds grace_;
    FinishConsole finish_console_;
    std::thread thread_;
};

}  // namespace shell
