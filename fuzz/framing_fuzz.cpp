// Fuzzes the connection's framing end to end: the input is what a client sends on one
// connection (any number of requests, whole or cut off), written to a real listener on
// loopback, which the client then half-closes. The listener must answer and close without
// waiting for anything more, and what it sends must be well-formed HTTP/1.x answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_check.hpp"
#include "web/application.hpp"
#include "web/server.hpp"

namespace {
namespace http = boost::beast::http;

web::Response text(std::string body) {
    web::Response response;
    response.body = std::move(body);
    return response;
}

// One listener for the whole run, small limits so that the fuzzer reaches them.
struct Listener {
    Listener() {
        app.add_route("GET", "/hello", [](web::Request&, const web::Params&) { return text("hi"); });
        app.add_route("POST", "/echo",
                      [](web::Request& request, const web::Params&) { return text(request.body); });
        web::ServerOptions options;
        options.address = "127.0.0.1";
        options.server_name = "fuzz";
        options.limits.header_bytes = 1024;
        options.limits.body_bytes = 16 * 1024;
        options.io_threads = 1;
        options.worker_threads = 1;
        server = std::make_unique<web::Server>(app, options);
        server->listen();
        thread = std::thread([this] { server->run(); });
    }
    web::Application app;
    std::unique_ptr<web::Server> server;
    std::thread thread;
};

Listener& listener() {
    static Listener* made = new Listener();  // runs until the fuzzer exits
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned short port = listener().server->port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // Loopback's ephemeral ports can all be waiting out a close (tests run just before leave
    // thousands): a port is waited for, a little while.
    for (int tries = 0;; ++tries) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fuzz_check(fd >= 0, "a socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        int failure = errno;
        if (failure == EINTR) {
            // libFuzzer's alarm interrupted it; the connection goes on being made.
            pollfd made{fd, POLLOUT, 0};
            while (::poll(&made, 1, 5000) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof failure;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0) {
                break;
            }
        }
        ::close(fd);
        if (failure != EADDRNOTAVAIL || tries == 1000) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(failure));
            fuzz_check(false, "the listener takes a connection");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t sent = 0; sent < size;) {
        const auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // refused and closed before the rest
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answers;
    for (;;) {
        // Five seconds for each piece of the answers; libFuzzer's alarm may cut a wait short.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int ready_count = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            ready_count = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (ready_count >= 0 || errno != EINTR) break;
        }
        fuzz_check(ready_count == 1, "the listener closes a half-closed connection");
        char bytes[4096];
        const auto n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answers.append(bytes, static_cast<std::size_t>(n));
    }
    // Reset rather than closed: this side keeps no port waiting out the close.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);

    // Answers to HEAD carry a length without a body: they cannot be told apart from the outside.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find("HEAD") != std::string_view::npos) return 0;
    std::string_view rest = answers;
    while (!rest.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        fuzz_check(!ec && parser.is_header_done(), "each answer's head is well formed");
        std::size_t more = 0;
        if (!parser.is_done()) {
            more = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
            fuzz_check(!ec && parser.is_done(), "each answer is whole");
        }
        const unsigned status = parser.get().result_int();
        fuzz_check(status >= 100 && status <= 599, "a status code");
        const unsigned version = parser.get().version();
        fuzz_check(version == 10 || version == 11, "answered as HTTP/1.0 or HTTP/1.1");
        rest.remove_prefix(used + more);
    }
    return 0;
}
