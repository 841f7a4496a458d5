// The real program's answers to requests at the edges of HTTP/1.1's framing: each answered,
// where a waiting parser would leave the client to the header time-out and a close without an
// answer, with the status the protocol asks for. Runs on port 4585 in a network namespace of
// its own where the system allows.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/service_process.hpp"

namespace {
using namespace testing_support;

constexpr unsigned short port = 4585;

long long received_by_service() {
    const Answer metrics = fetch(port, get_request("/metrics"));
    std::istringstream lines(metrics.body);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view name = "brelvo_http_received_bytes_total ";
        if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
    }
    return -1;
}

struct EdgeCase {
    const char* name;
    std::string raw;
    unsigned status;
    std::size_t hold_back = 0;  // the last bytes, sent once the service has read the rest
    const char* status_line = nullptr;
};

// The status line of the first answer on a fresh connection. A server that waited for bytes
// that never come would close it at its header time-out with no answer at all: the answer
// itself is the event that shows it did not wait.
std::string first_answer(const EdgeCase& c) {
    const int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::size_t first = c.raw.size() - c.hold_back;
    const long long before = c.hold_back != 0 ? received_by_service() : 0;
    (void)::send(fd, c.raw.data(), first, MSG_NOSIGNAL);
    if (c.hold_back != 0) {
        // Sent apart: the service has read all the rest first (the scrapes count too), or has
        // answered already.
        eventually(
            [&] {
                pollfd answered{fd, POLLIN, 0};
                return ::poll(&answered, 1, 0) > 0 ||
                       received_by_service() >= before + static_cast<long long>(first);
            },
            std::chrono::milliseconds(1));
        (void)::send(fd, c.raw.data() + first, c.hold_back, MSG_NOSIGNAL);
    }
    std::string head;
    while (head.find("\r\n") == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) break;  // only a hung test waits this long
        char bytes[512];
        const auto n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) break;
        head.append(bytes, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return head.substr(0, head.find("\r\n"));
}

TEST(FramingEdges, EachIsAnsweredWithTheStatusTheProtocolAsks) {
    ServiceProcess service;
    const std::string host = "Host: 127.0.0.1:4585\r\n";
    // A 32,240-byte block: a 16,329-byte request line and 15,911 bytes of fields.
    const std::string long_line = "GET /" + std::string(16329 - 16, 'a') + " HTTP/1.1\r\n";
    std::string big_block = long_line + host;
    while (big_block.size() < 32240 - 2) big_block += "X-Fill: " + std::string(90, 'b') + "\r\n";
    big_block.resize(32240 - 4);
    big_block += "\r\n\r\n";
    const std::string fits = "GET /api/status HTTP/1.1\r\n" + host + "X-Fill: " +
                             std::string(16000, 'c') + "\r\n\r\n";
    const EdgeCase cases[] = {
        {"a 32 KiB block in one write", big_block, 431},
        {"a 32 KiB block, its last two bytes apart", big_block, 431, 2},
        {"a block within 16 KiB, its last two bytes apart", fits, 200, 2},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4585/path\r\n\r\n", 400},
        {"Host list", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4585, other.example.com\r\n\r\n", 400},
        {"Host with user information", "GET / HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", 400},
        {"Host with a blank inside", "GET / HTTP/1.1\r\nHost: 127.0.0.1 4585\r\n\r\n", 400},
        {"Host, IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:4585\r\n\r\n", 200},
        {"Host, a name and an empty port", "GET / HTTP/1.1\r\nHost: a-b_c~d.example:\r\n\r\n", 200},
        {"Host with a port not a number", "GET / HTTP/1.1\r\nHost: 127.0.0.1:45a85\r\n\r\n", 400},
        {"Host with an escape", "GET / HTTP/1.1\r\nHost: a%41.example\r\n\r\n", 200},
        {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%4.example\r\n\r\n", 400},
        {"absolute form, its authority the host", "GET http://a.example/ HTTP/1.1\r\nHost: x/y\r\n\r\n",
         200},
        {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 501},
        {"CONNECT to a path", "CONNECT / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
        {"authority form for GET", "GET example.com:443 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"OPTIONS *: no route, as before", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 404},
        {"no version", "GET / \r\n\r\n", 400},
        {"bare LF ends the block", "GET / HTTP/1.1\r\n" + host + "\n", 400},
        {"bare LF ends the request line", "GET / HTTP/1.1\n" + host + "\r\n", 400},
        {"bare LF after the last chunk",
         "POST /api/DET HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n", 400},
        {"bare LF ends a trailer",
         "POST /api/DET HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\n\r\n",
         400},
        {"HTTP/1.2, served as HTTP/1.1", "GET / HTTP/1.2\r\n" + host + "\r\n", 200, 0,
         "HTTP/1.1 200 OK"},
        {"HTTP/2.0 in an HTTP/1 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"HTTP/3.1", "GET / HTTP/3.1\r\n" + host + "\r\n", 505},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = first_answer(c);
        EXPECT_EQ(line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << line;
        if (c.status_line) {
            EXPECT_EQ(line, c.status_line);
        }
    }
    EXPECT_TRUE(service.running());
}

}  // namespace
