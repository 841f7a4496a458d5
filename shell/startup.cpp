#include "shell/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "shell/console_log.hpp"
#include "shell/descriptor_write.hpp"
#include "shell/heap.hpp"
#include "shell/stop_watcher.hpp"

namespace shell {
namespace {

// Request bodies together may take a quarter of the machine's memory, and never more than
// 1 GiB: sixteen uploads of the largest size at once.
std::size_t body_budget() {
    constexpr std::size_t most = std::size_t{1} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return most;
    return std::min(most,
                    static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4);
}

// An I/O thread spends a few microseconds of CPU on a request that is not an upload (reading,
// routing, the trace, the answer), so one keeps up with tens of thousands of requests a second.
// A second one on a small machine mostly competes with the decoders and the clients for the
// same cores and splits the ready connections into smaller batches, each with its own
// wake-ups: one I/O thread for every two hardware threads.
unsigned io_threads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace

web::ServerOptions server_options(unsigned short port) {
    web::ServerOptions options;
    options.address = "0.0.0.0";
    options.port = port;
    options.server_name = std::string(HOST_NAME);
    options.limits.body_budget_bytes = body_budget();
    options.io_threads = io_threads();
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
    flush_stdout();

    const web::ServerOptions options = server_options(port);
    web::Server server(app, options);
    try {
        server.listen();
    } catch (const std::exception& failure) {
        write_all(STDERR_FILENO, "error: " + describe(failure) + "\n");
        return 1;
    }
    // Once the service has been quiet for a moment, what uploads and connections freed goes back
    // to the system, all but the heap's reserve.
    const HeapKeeper heap_keeper;
    StopWatcher watcher(server, options.limits.shutdown_grace,
                        [](StopWatcher::SteadyTime deadline) { finish_stdout(deadline); });
    server.run();
    watcher.served(0);
}

}  // namespace shell
