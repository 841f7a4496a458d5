// Brelvo Vision HTTP Server: health checks and sample inference answers for the machine-vision
// client, on TCP port 4585, with every exchange traced on standard output.

#include <csignal>

#include "shell/heap.hpp"
#include "shell/process_setup.hpp"
#include "shell/startup.hpp"

int main() {
    // Before anything opens a file or starts a thread.
    shell::open_standard_descriptors();
    shell::block_stop_signals();
    shell::raise_descriptor_limit();
    shell::share_one_heap_arena();
    // A closed console must not kill the service: a failed write is simply dropped.
    std::signal(SIGPIPE, SIG_IGN);
    return shell::serve(shell::system_discovery(), HOST_PORT);
}
