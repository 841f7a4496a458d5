#include "shell/address_discovery.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "shell/console/console_log.hpp"

namespace shell {
namespace {

// Any routable public address serves: connecting a datagram socket sends nothing, it only
// makes the system pick the source address it would use.
constexpr const char* probe_destination = "8.8.8.8";
constexpr unsigned short probe_port = 53;

std::string system_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        throw std::system_error(errno, std::system_category(), "gethostname");
    }
    return name;
}

// getaddrinfo would sort the addresses by RFC 6724, which puts a link-local address before a
// private one whatever the host's entries say; gethostbyname_r keeps the order in which they are
// given. Its failures are worded as getaddrinfo words them.
[[noreturn]] void throw_lookup_failure(int lookup_error, const std::string& host) {
    int status = EAI_FAIL;
    if (lookup_error == HOST_NOT_FOUND) status = EAI_NONAME;
    if (lookup_error == NO_DATA) status = EAI_NODATA;
    if (lookup_error == TRY_AGAIN) status = EAI_AGAIN;
    throw std::runtime_error("[Errno " + std::to_string(status) + "] " + gai_strerror(status) +
                             " (resolving host name '" + host + "')");
}

std::vector<std::string> system_resolve_ipv4(const std::string& host) {
    hostent entry{};
    hostent* found = nullptr;
    int lookup_error = 0;
    std::vector<char> scratch(1024);
    int status = 0;
    while ((status = ::gethostbyname_r(host.c_str(), &entry, scratch.data(), scratch.size(), &found,
                                       &lookup_error)) == ERANGE &&
           scratch.size() < (std::size_t{1} << 20)) {
        scratch.resize(scratch.size() * 2);
    }
    if (found == nullptr) {
        // A failed lookup also returns EAGAIN beside TRY_AGAIN; only NETDB_INTERNAL means that
        // the returned error number is the cause.
        if (lookup_error != NETDB_INTERNAL) throw_lookup_failure(lookup_error, host);
        throw std::system_error(status != 0 ? status : errno, std::system_category(),
                                "gethostbyname_r " + host);
    }
    std::vector<std::string> addresses;
    if (found->h_addrtype != AF_INET) return addresses;
    for (char** address = found->h_addr_list; *address != nullptr; ++address) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, *address, text, sizeof text)) addresses.emplace_back(text);
    }
    return addresses;
}

std::string system_probe() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(probe_port);
    ::inet_pton(AF_INET, probe_destination, &destination.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
        throw std::system_error(errno, std::system_category(), "connect");
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throw std::system_error(errno, std::system_category(), "getsockname");
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

DiscoverySeams system_discovery() { return {system_host_name, system_resolve_ipv4, system_probe}; }

Discovery discover_address(const DiscoverySeams& seams) {
    Discovery discovery;
    try {
        std::vector<std::string> host_addr = seams.resolve_ipv4(seams.host_name());
        std::erase_if(host_addr,
                      [](const std::string& address) { return address.starts_with("127."); });
        if (host_addr.empty()) host_addr.push_back(seams.probe());
        // Never empty here: the probe's address stands in for an empty list.
        discovery.check = true;
        discovery.host_addr = host_addr.back();
    } catch (const std::exception& failure) {
        VondoMessage(failure);
        discovery = Discovery{};
    }
    return discovery;
}

std::string banner(const Discovery& discovery, unsigned short port) {
    std::string text = "serving on http://";
    text += discovery.check ? discovery.host_addr : std::string("127.0.0.1");
    text += ':';
    text += std::to_string(port);
    return text;
}

}  // namespace shell
