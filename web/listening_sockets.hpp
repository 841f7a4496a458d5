#pragma once
// The listening sockets of a server: one for each event loop, all bound to the same address and
// port (SO_REUSEPORT), so that each loop accepts the connections it will serve and the kernel
// spreads new connections among them. The port must be free: a group of listeners never joins
// one that is there already, of this program or another.

#include <string>
#include <vector>

namespace web::detail {

struct ListeningSockets {
    std::vector<int> descriptors;  // non-blocking, close-on-exec
    unsigned short port = 0;       // the port bound, chosen by the system when 0 was asked
};

// Throws std::system_error "cannot listen on ADDRESS:PORT" with the cause; nothing is left open.
ListeningSockets listen_on(const std::string& address, unsigned short port, unsigned count);

}  // namespace web::detail
