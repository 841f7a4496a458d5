// Client for bench/idle_connections.sh: holds many idle keep-alive connections to the service.
//
//   idle_clients PORT COUNT [PATH]
//       Opens COUNT connections to 127.0.0.1:PORT, sends one GET PATH (default /api/status) on
//       each and reads its whole answer, so that every connection has been used once and now
//       waits, kept alive, for a next request. Then prints "open COUNT" and waits for a line on
//       standard input; on it (or at its end) closes every connection, prints "closed" and exits.
//       A connection that fails or is answered with anything but a complete 200 is counted and
//       reported on standard error; the exit status is 1 when any did.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Connection {
    int fd = -1;
    std::string received;
    bool done = false;
};

void raise_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t need = static_cast<rlim_t>(wanted + 64);
    if (limit.rlim_cur >= need) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A complete answer: the head and as many body bytes as Content-Length says.
bool answer_complete(const std::string& text, bool& ok) {
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    ok = text.compare(0, 12, "HTTP/1.1 200") == 0;
    std::size_t length = 0;
    const auto key = text.find("Content-Length:");
    if (key != std::string::npos && key < head_end) {
        length = std::strtoul(text.c_str() + key + 15, nullptr, 10);
    }
    return text.size() >= head_end + 4 + length;
}

// Opens, sends and reads one answer on each connection of `batch`, all at once.
std::size_t use_batch(std::vector<Connection>& batch, unsigned short port,
                      const std::string& request) {
    std::size_t failed = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& connection : batch) {
        connection.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connection.fd < 0 ||
            connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            std::fprintf(stderr, "idle_clients: connect/send: %s\n", std::strerror(errno));
            connection.done = true;
            ++failed;
        }
    }
    std::vector<pollfd> waiting;
    for (;;) {
        waiting.clear();
        for (auto& connection : batch) {
            if (!connection.done) waiting.push_back({connection.fd, POLLIN, 0});
        }
        if (waiting.empty()) break;
        if (poll(waiting.data(), waiting.size(), 10'000) <= 0) {
            std::fprintf(stderr, "idle_clients: %zu answers did not come\n", waiting.size());
            for (auto& connection : batch) {
                if (!connection.done) ++failed, connection.done = true;
            }
            break;
        }
        std::size_t next = 0;
        for (auto& connection : batch) {
            if (connection.done) continue;
            const pollfd& polled = waiting[next++];
            if (polled.revents == 0) continue;
            char chunk[4096];
            const ssize_t n = recv(connection.fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ++failed;
                connection.done = true;
                continue;
            }
            connection.received.append(chunk, static_cast<std::size_t>(n));
            bool ok = false;
            if (answer_complete(connection.received, ok)) {
                if (!ok) ++failed;
                connection.done = true;
                connection.received = std::string();
            }
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: idle_clients PORT COUNT [PATH]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto count = static_cast<std::size_t>(std::atol(argv[2]));
    const std::string path = argc > 3 ? argv[3] : "/api/status";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    raise_descriptor_limit(count);

    // Batches keep the listener's backlog and the service's accept loop from overflowing.
    constexpr std::size_t batch_size = 200;
    std::vector<Connection> connections(count);
    std::size_t failed = 0;
    for (std::size_t first = 0; first < count; first += batch_size) {
        const std::size_t last = std::min(count, first + batch_size);
        std::vector<Connection> batch(connections.begin() + static_cast<long>(first),
                                      connections.begin() + static_cast<long>(last));
        failed += use_batch(batch, port, request);
        std::copy(batch.begin(), batch.end(), connections.begin() + static_cast<long>(first));
    }
    std::printf("open %zu\n", count - failed);
    std::fflush(stdout);

    std::string line;
    std::getline(std::cin, line);
    for (auto& connection : connections) {
        if (connection.fd >= 0) close(connection.fd);
    }
    std::printf("closed\n");
    std::fflush(stdout);
    if (failed != 0) std::fprintf(stderr, "idle_clients: %zu connections failed\n", failed);
    return failed == 0 ? 0 : 1;
}
