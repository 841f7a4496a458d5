/*
 * Turns a socket address into text and a host-order port. The family picks the IPv4 or IPv6
 * layout, and the result stays empty with port 0 when neither fits.
 */
#include "web/peer_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace web::detail {

PeerAddress PeerAddress::of(const sockaddr_storage& address, socklen_t length) {
    PeerAddress peer;
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
    // The length must cover the whole sockaddr_in before the cast, so a shorter address is left
    // unread.
    if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) peer.address = text;
        peer.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) peer.address = text;
        // A link-local address means nothing without its interface.
        if (v6.sin6_scope_id != 0 && !peer.address.empty()) {
            char name[IF_NAMESIZE] = {};
            peer.address += '%';
            // An index that has no interface name falls back to its number, as in fe80::1%3.
            peer.address += ::if_indextoname(v6.sin6_scope_id, name)
                                ? std::string(name)
                                : std::to_string(v6.sin6_scope_id);
        }
        peer.port = ntohs(v6.sin6_port);
    }
    return peer;
}

}  // namespace web::detail
