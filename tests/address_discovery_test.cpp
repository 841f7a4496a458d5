// Address discovery with its system calls replaced: no traffic leaves the machine.

#include "shell/address_discovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "support/live_server.hpp"

namespace {
using shell::DiscoverySeams;

struct DiscoveryCase {
    const char* name;
    std::vector<std::string> resolved;
    bool resolve_fails;
    bool probe_fails;
    const char* banner;
    bool probe_used;
    const char* failure;  // text the failure record holds, "" for none
};

void PrintTo(const DiscoveryCase& c, std::ostream* out) { *out << c.name; }

class AddressDiscovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(AddressDiscovery, AnnouncesTheLastNonLoopbackAddress) {
    const auto& c = GetParam();
    bool probed = false;
    DiscoverySeams seams{[] { return std::string("camera-host"); },
                         [&c](const std::string& host) {
                             EXPECT_EQ(host, "camera-host");
                             if (c.resolve_fails)
                                 throw std::runtime_error("[Errno -2] Name or service not known");
                             return c.resolved;
                         },
                         [&c, &probed] {
                             probed = true;
                             if (c.probe_fails) {
                                 throw std::system_error(ENETUNREACH, std::system_category(),
                                                         "connect");
                             }
                             return std::string("10.9.8.7");
                         }};
    testing_support::CapturedConsole console;
    auto discovery = shell::discover_address(seams);
    EXPECT_EQ(shell::banner(discovery, 4585), c.banner);
    EXPECT_EQ(probed, c.probe_used);
    auto messages = console.messages();
    if (*c.failure) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(c.failure), std::string::npos) << messages[0];
        EXPECT_FALSE(discovery.check);
    } else {
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(discovery.check);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressDiscovery,
    ::testing::Values(
        DiscoveryCase{"two",
                      {"192.168.1.5", "10.0.0.7"},
                      false,
                      false,
                      "serving on http://10.0.0.7:4585",
                      false,
                      ""},
        DiscoveryCase{"private_then_link_local",
                      {"192.168.1.5", "169.254.3.4"},
                      false,
                      false,
                      "serving on http://169.254.3.4:4585",
                      false,
                      ""},
        DiscoveryCase{
            "single", {"172.16.0.2"}, false, false, "serving on http://172.16.0.2:4585", false, ""},
        DiscoveryCase{"loopback_range_dropped",
                      {"10.1.1.1", "127.0.1.1", "127.8.8.8"},
                      false,
                      false,
                      "serving on http://10.1.1.1:4585",
                      false,
                      ""},
        DiscoveryCase{"only_loopback",
                      {"127.0.0.1", "127.0.1.1"},
                      false,
                      false,
                      "serving on http://10.9.8.7:4585",
                      true,
                      ""},
        DiscoveryCase{
            "nothing_resolved", {}, false, false, "serving on http://10.9.8.7:4585", true, ""},
        DiscoveryCase{"unresolvable",
                      {},
                      true,
                      false,
                      "serving on http://127.0.0.1:4585",
                      false,
                      "Name or service not known"},
        DiscoveryCase{"loopback_and_no_network",
                      {"127.0.0.1"},
                      false,
                      true,
                      "serving on http://127.0.0.1:4585",
                      true,
                      "[Errno 101] connect: Network is unreachable"},
        DiscoveryCase{"not_loopback_by_text",
                      {"1.27.0.1", "12.7.0.1"},
                      false,
                      false,
                      "serving on http://12.7.0.1:4585",
                      false,
                      ""}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& param_info) {
        return std::string(param_info.param.name);
    });

// The real lookup, on host names that are dotted addresses: the resolver answers them itself,
// without /etc/hosts or a name server. The order of a host name's entries in /etc/hosts is
// checked on the real program in namespaces of its own (address_order.sh).
struct SystemCase {
    const char* host_name;
    const char* banner;
    bool probe_used;
};

class AddressDiscoverySystem : public ::testing::TestWithParam<SystemCase> {};

TEST_P(AddressDiscoverySystem, ResolvesADottedHostName) {
    const auto& c = GetParam();
    auto seams = shell::system_discovery();
    seams.host_name = [&c] { return std::string(c.host_name); };
    bool probed = false;
    seams.probe = [&probed] {
        probed = true;
        return std::string("10.9.8.7");
    };
    testing_support::CapturedConsole console;
    const auto discovery = shell::discover_address(seams);
    EXPECT_EQ(shell::banner(discovery, 4585), c.banner);
    EXPECT_EQ(probed, c.probe_used);
    EXPECT_TRUE(console.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    DottedNames, AddressDiscoverySystem,
    ::testing::Values(SystemCase{"192.0.2.7", "serving on http://192.0.2.7:4585", false},
                      SystemCase{"169.254.3.4", "serving on http://169.254.3.4:4585", false},
                      SystemCase{"127.0.1.1", "serving on http://10.9.8.7:4585", true}));

}  // namespace
