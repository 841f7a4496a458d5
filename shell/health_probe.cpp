// The health check of a container or pod that has no shell and no curl: asks the service on
// this host "GET /api/status" and exits 0 when it answers 200, 1 otherwise (no answer within
// two seconds, another status, a refused connection). Linked statically, it needs nothing of
// the image but itself. Usage: probe [PORT] (4585 by default).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds patience{2000};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd waiting{fd, events, 0};
        const int n = ::poll(&waiting, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool healthy(unsigned short port) {
    const Clock::time_point deadline = Clock::now() + patience;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int failure = 0;
        socklen_t length = sizeof failure;
        if (errno != EINPROGRESS || !ready(fd, POLLOUT, deadline) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
            ::close(fd);
            return false;
        }
    }
    const std::string_view request =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!ready(fd, POLLOUT, deadline)) break;
        } else {
            break;
        }
    }
    // The status line is all it needs: "HTTP/1.1 200 ".
    constexpr std::string_view good = "HTTP/1.1 200 ";
    std::string head;
    while (head.size() < good.size() && ready(fd, POLLIN, deadline)) {
        char bytes[64];
        const auto n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n > 0) {
            head.append(bytes, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    ::close(fd);
    return head.compare(0, good.size(), good) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 4585;
    if (argc > 1) {
        char* end = nullptr;
        port = std::strtoul(argv[1], &end, 10);
        if (*argv[1] == '\0' || *end != '\0' || port == 0 || port > 65535) {
            static constexpr char usage[] = "usage: probe [PORT]\n";
            (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
            return 2;
        }
    }
    return healthy(static_cast<unsigned short>(port)) ? 0 : 1;
}
