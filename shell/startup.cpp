#include "shell/startup.hpp"

#include <unistd.h>

#include <exception>
#include <string>

#include "shell/console/console_log.hpp"
#include "shell/heap.hpp"
#include "shell/service_sizes.hpp"
#include "shell/stop_watcher.hpp"
#include "web/request_gate.hpp"
#include "web/standard_error.hpp"

namespace shell {
namespace {

// When standard output falls behind (a busy journal, a slow terminal), new requests wait
// while more than this much of the log is unwritten, so that the service slows down to what
// the console takes instead of piling records up. Answers owed are still written and requests
// begun still handled: no I/O thread stops for the console, and records wait a bounded time.
// A console that takes a few megabytes a second never has this much waiting.
constexpr std::size_t console_backlog_gate = 128 * 1024;
// A connection's first request waits only beyond this: the clients that keep their connections
// busy are the ones that fill the backlog, and a health check or a new client, on a connection
// of its own, gets through at once while they wait their turns.
constexpr std::size_t console_backlog_gate_first = 1024 * 1024;

class ConsoleGate final : public web::RequestGate {
public:
    bool open(bool first) const noexcept override {
        return console::stdout_backlog_bytes() <
               (first ? console_backlog_gate_first : console_backlog_gate);
    }
};

const ConsoleGate console_gate;

}  // namespace

web::ServerOptions server_options(unsigned short port) {
    web::ServerOptions options;
    options.address = "0.0.0.0";
    options.port = port;
    options.server_name = std::string(HOST_NAME);
    const ServiceSizes& sizes = service_sizes();
    options.limits.body_budget_bytes = sizes.body_budget_bytes;
    options.io_threads = sizes.io_threads;
    options.worker_threads = sizes.workers;
    options.request_gate = &console_gate;
    // The records of a request leave in one hand-over to the console's queue, before its answer
    // does; those of a turn reach standard output together, in one write or one wake-up of the
    // writer.
    options.before_turn = [] {
        console::hold_deliveries();
        console::hold_stdout();
    };
    options.after_turn = [] {
        console::release_deliveries();
        console::release_stdout();
    };
    options.before_answer = [] { console::hand_on_deliveries(); };
    return options;
}

int serve(const DiscoverySeams& seams, unsigned short port) {
    // Loading comes before start-up: the application object is made, with every hook, the error
    // handler and the routes registered and the decoder's allocator bounded, before discovery.
    // A failure to make it ends the process before anything is announced, and the listener
    // below only ever sees it complete.
    const web::Application& app = application();
    Discovery discovery = discover_address(seams);
    VondoMessage(banner(discovery, port));
    // The banner is on the console before the port is opened, also when opening it fails.
    console::flush_stdout();

    // Once the worker pool has been quiet for a moment after uploads, and the process too, what
    // they freed goes back to the system, all but the heap's reserve.
    HeapKeeper heap_keeper;
    web::ServerOptions options = server_options(port);
    options.on_workers_idle = [&heap_keeper] { heap_keeper.work_done(); };
    web::Server server(app, options);
    // Every thread is started before the listener opens: under a tight address-space limit, a
    // thread that cannot get its stack stops the start, not a service already answering.
    StopWatcher watcher(server, options.limits.shutdown_grace,
                        [](StopWatcher::SteadyTime deadline) { console::finish_stdout(deadline); });
    try {
        server.listen();
    } catch (const std::exception& failure) {
        const std::string why = console::describe(failure);
        web::write_to_stderr({"error: ", why, "\n"});
        return 1;
    }
    // The reserve is faulted in once the listener answers, off the path of the first request,
    // as far as the memory allowed goes.
    heap_keeper.fill_reserve();
    server.run();
    watcher.served(0);
}

}  // namespace shell
