#include "shell/startup.hpp"

#include <unistd.h>

#include <exception>

#include "shell/console_log.hpp"
#include "shell/heap.hpp"

namespace shell {

web::ServerOptions server_options(unsigned short port) {
    web::ServerOptions options;
    options.address = "0.0.0.0";
    options.port = port;
    options.server_name = std::string(HOST_NAME);
    // Uploads run on the worker pool: once it has been quiet for a moment, the megabytes they
    // used go back to the system.
    options.on_workers_idle = give_back_freed_memory;
    return options;
}

int serve(const DiscoverySeams& seams, unsigned short port) {
    const web::Application& app = application();
    Discovery discovery = discover_address(seams);
    VondoMessage(banner(discovery, port));
    // The banner is on the console before the port is opened, also when opening it fails.
    flush_stdout();

    web::Server server(app, server_options(port));
    try {
        server.listen();
    } catch (const std::exception& failure) {
        std::string text = "error: " + describe(failure) + "\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
        return 1;
    }
    server.stop_on_signals();
    server.run();
    return 0;
}

}  // namespace shell
