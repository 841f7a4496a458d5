#pragma once
// Works out an address at which clients can reach this machine, for the start-up banner only:
// the listener binds the IPv4 wildcard whatever is announced.

#include <functional>
#include <string>
#include <vector>

namespace shell {

// The system calls discovery makes, replaceable in tests. Each throws on failure.
struct DiscoverySeams {
    std::function<std::string()> host_name;
    std::function<std::vector<std::string>(const std::string& host)> resolve_ipv4;
    // The local address the system would use as source towards a public address.
    std::function<std::string()> probe;
};

DiscoverySeams system_discovery();

struct Discovery {
    bool check = false;     // true once discovery produced at least one address
    std::string host_addr;  // the announced address, when check is true
};

// Resolves the host name, drops every "127." address, falls back to the probe when none is
// left, and announces the last address. A failure anywhere is logged as a record and leaves
// check false.
Discovery discover_address(const DiscoverySeams& seams);

// "serving on http://ADDR:PORT", with 127.0.0.1 when discovery failed.
std::string banner(const Discovery& discovery, unsigned short port);

}  // namespace shell
