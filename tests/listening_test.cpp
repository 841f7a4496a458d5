// The listening side: one socket per event loop on one port, a port that is taken refused as a
// plain bind would refuse it, and the peer's address as the application is told it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "web/listening_sockets.hpp"
#include "web/peer_address.hpp"

namespace {

using web::detail::listen_on;
using web::detail::PeerAddress;

unsigned short port_of(int s) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return ntohs(bound.sin_port);
}

std::string what_of(const std::string& address, unsigned short port) {
    try {
        auto made = listen_on(address, port, 1);
        for (int s : made.descriptors) ::close(s);
    } catch (const std::system_error& failure) {
        return failure.what();
    }
    return "";
}

TEST(ListeningSockets, OnePortSharedByEveryLoopAndRefusedToAnyoneElse) {
    auto made = listen_on("127.0.0.1", 0, 3);
    ASSERT_EQ(made.descriptors.size(), 3u);
    ASSERT_NE(made.port, 0);
    for (int s : made.descriptors) EXPECT_EQ(port_of(s), made.port);

    // A second server, or any other program, finds the port taken.
    const std::string taken = what_of("127.0.0.1", made.port);
    EXPECT_NE(taken.find("cannot listen on 127.0.0.1:" + std::to_string(made.port)),
              std::string::npos)
        << taken;
    EXPECT_NE(taken.find("Address already in use"), std::string::npos) << taken;

    // Each socket takes connections: the kernel spreads them over the group.
    int accepted = 0;
    for (int i = 0; i < 30; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(made.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::close(client);
    }
    for (int s : made.descriptors) {
        while (true) {
            const int one = ::accept4(s, nullptr, nullptr, SOCK_NONBLOCK);
            if (one < 0) break;
            ++accepted;
            ::close(one);
        }
    }
    EXPECT_EQ(accepted, 30);
    for (int s : made.descriptors) ::close(s);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(ListeningSockets, AnAddressThatIsNoneIsRefusedWithoutLeavingAnythingOpen) {
    const std::size_t before = open_descriptors();
    const std::string said = what_of("not an address", 8080);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_NE(said.find("cannot listen on not an address:8080"), std::string::npos) << said;
    EXPECT_NE(said.find("Invalid argument"), std::string::npos) << said;
}

TEST(PeerAddresses, AsTheApplicationIsToldThem) {
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4585);
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr), 1);
    PeerAddress peer = PeerAddress::of(storage, sizeof(sockaddr_in));
    EXPECT_EQ(peer.address, "192.0.2.1");
    EXPECT_EQ(peer.port, 4585);

    storage = {};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(1);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr), 1);
    peer = PeerAddress::of(storage, sizeof(sockaddr_in6));
    EXPECT_EQ(peer.address, "::ffff:127.0.0.1");
    EXPECT_EQ(peer.port, 1);

    // A link-local address names its interface; one the host does not have, by number.
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
    v6.sin6_scope_id = 1;  // the loopback interface
    EXPECT_EQ(PeerAddress::of(storage, sizeof(sockaddr_in6)).address, "fe80::1%lo");
    v6.sin6_scope_id = 999999;
    EXPECT_EQ(PeerAddress::of(storage, sizeof(sockaddr_in6)).address, "fe80::1%999999");

    // Any other family, or a short address: nothing.
    EXPECT_EQ(PeerAddress::of(storage, sizeof(sockaddr_in)).address, "");
    storage = {};
    storage.ss_family = AF_UNIX;
    EXPECT_EQ(PeerAddress::of(storage, sizeof storage).address, "");
}

}  // namespace
