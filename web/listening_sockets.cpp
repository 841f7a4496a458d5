#include "web/listening_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "web/peer_address.hpp"

namespace web::detail {
namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

bool parse(const std::string& text, unsigned short port, Address& out) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        out.length = sizeof v4;
        return true;
    }
    out.storage = {};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

void set_port(Address& address, unsigned short port) {
    if (address.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(port);
    }
}

// A socket bound to `address`, shared with the others of its group when `shared`; -1 with errno
// set on failure.
int bound_socket(const Address& address, bool shared) {
    const int s =
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int on = 1;
    // Reuse of the address lets a restart bind while connections of the last run linger.
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        (!shared || ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) &&
        ::bind(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        return s;
    }
    const int error = errno;
    ::close(s);
    errno = error;
    return -1;
}

unsigned short bound_port(int s) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return PeerAddress::of(bound, length).port;
}

}  // namespace

ListeningSockets listen_on(const std::string& text, unsigned short port, unsigned count) {
    ListeningSockets made;
    const auto fail = [&](int error) {
        for (int s : made.descriptors) ::close(s);
        throw std::system_error(error, std::system_category(),
                                "cannot listen on " + text + ":" + std::to_string(port));
    };
    Address address;
    if (!parse(text, port, address)) fail(EINVAL);
    // A socket of its own first, that shares the port with no one: it fails when anyone holds
    // the port, and picks a free one when asked for 0. The group then binds what it found.
    const int probe = bound_socket(address, false);
    if (probe < 0) fail(errno);
    made.port = bound_port(probe);
    ::close(probe);
    if (made.port == 0) fail(EADDRNOTAVAIL);
    set_port(address, made.port);
    for (unsigned i = 0; i < count; ++i) {
        const int s = bound_socket(address, true);
        if (s < 0) fail(errno);
        made.descriptors.push_back(s);
        if (::listen(s, SOMAXCONN) != 0) fail(errno);
    }
    return made;
}

}  // namespace web::detail
