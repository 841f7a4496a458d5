#include "shell/startup.hpp"

#include <unistd.h>

#include <exception>

#include "shell/console_log.hpp"
#include "shell/descriptor_write.hpp"
#include "shell/heap.hpp"
#include "shell/service_sizes.hpp"
#include "shell/stop_watcher.hpp"

namespace shell {

web::ServerOptions server_options(unsigned short port) {
    web::ServerOptions options;
    options.address = "0.0.0.0";
    options.port = port;
    options.server_name = std::string(HOST_NAME);
    const ServiceSizes& sizes = service_sizes();
    options.limits.body_budget_bytes = sizes.body_budget_bytes;
    options.io_threads = sizes.io_threads;
    options.worker_threads = sizes.workers;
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
