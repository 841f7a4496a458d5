#pragma once
// Who is at the other end of an accepted connection, as the application is told it.

#include <sys/socket.h>

#include <string>

namespace web::detail {

struct PeerAddress {
    std::string address;  // as text: 192.0.2.1, 2001:db8::1, fe80::1%eth0
    unsigned short port = 0;

    // From the address accept() filled in; empty for any family but IPv4 and IPv6.
    static PeerAddress of(const sockaddr_storage& address, socklen_t length);
};

}  // namespace web::detail
