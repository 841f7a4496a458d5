// Prototype for the event-loop decision (docs/decisions/event-loop.md): the health answer on a
// loop of our own in the shape of nginx's and h2o's. epoll is the thread's only wait, bounded by
// the nearest deadline of a timer wheel (one slot per 100 ms, one timer per connection, moved on
// by each request at no cost but a list splice); an eventfd in the same set carries what other
// threads post (unused by the health path, but watched, as the service's answers from the pool
// would be). Sockets are edge-triggered; a read that comes back short means the socket is empty,
// so the next read waits for the next report; answers are written at once. Not part of the
// service.
//
//   epoll_health PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view answer =
    "HTTP/1.1 200 OK\r\nServer: prototype\r\nContent-Type: application/json\r\n"
    "Content-Length: 38\r\n\r\n{\"message\":\"im ok\",\"result\":\"status\"}\n";
constexpr std::size_t buffer_size = 16 * 1024;
constexpr std::int64_t idle_ms = 30000;
constexpr std::int64_t slot_ms = 100;
constexpr std::size_t slots = 512;  // 51.2 s of wheel: longer deadlines go round again

std::int64_t coarse_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

struct Connection {
    int fd = -1;
    char buffer[buffer_size];
    std::size_t held = 0;
    std::int64_t deadline = 0;
    Connection* prev = nullptr;  // in its wheel slot
    Connection* next = nullptr;
    std::size_t slot = 0;
};

class Wheel {
public:
    void set(Connection* c, std::int64_t deadline) {
        unlink(c);
        c->deadline = deadline;
        c->slot = static_cast<std::size_t>(deadline / slot_ms) % slots;
        c->next = heads_[c->slot];
        if (c->next) c->next->prev = c;
        c->prev = nullptr;
        heads_[c->slot] = c;
        c->slot += 1;  // 0 means: not in the wheel
    }
    void unlink(Connection* c) {
        if (c->slot == 0) return;
        if (c->prev) c->prev->next = c->next; else heads_[c->slot - 1] = c->next;
        if (c->next) c->next->prev = c->prev;
        c->prev = c->next = nullptr;
        c->slot = 0;
    }
    // Calls `expire` for each connection whose deadline has passed, slot by slot up to now.
    template <class F>
    void advance(std::int64_t now, F expire) {
        for (; turned_ <= now / slot_ms; ++turned_) {
            for (Connection* c = heads_[static_cast<std::size_t>(turned_) % slots]; c;) {
                Connection* next = c->next;
                if (c->deadline <= now) expire(c);
                c = next;
            }
        }
    }
    // How long epoll may wait: until the next slot, as long as anything is in the wheel.
    int wait_ms(std::int64_t now, std::size_t watched) const {
        if (watched == 0) return -1;
        return static_cast<int>(slot_ms - now % slot_ms);
    }
    void start(std::int64_t now) { turned_ = now / slot_ms; }

private:
    Connection* heads_[slots] = {};
    std::int64_t turned_ = 0;
};

int epoll_fd = -1;
Wheel wheel;
std::size_t open_connections = 0;

void close_connection(Connection* c) {
    wheel.unlink(c);
    ::close(c->fd);  // leaves the epoll set with it
    delete c;
    --open_connections;
}

void answer_requests(Connection* c, int count) {
    static char many[answer.size() * 64];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 64; ++i) std::memcpy(many + i * answer.size(), answer.data(), answer.size());
        made = true;
    }
    while (count > 0) {
        const int now = count < 64 ? count : 64;
        // The prototype answers small amounts; a socket that takes less is closed.
        const std::size_t size = answer.size() * static_cast<std::size_t>(now);
        if (::send(c->fd, many, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            close_connection(c);
            return;
        }
        count -= now;
    }
    wheel.set(c, coarse_now_ms() + idle_ms);
}

void on_readable(Connection* c) {
    // Edge-triggered: read until a read comes back short.
    for (;;) {
        const ssize_t n = ::recv(c->fd, c->buffer + c->held, buffer_size - c->held, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return close_connection(c);
        if (n < 0) return;
        c->held += static_cast<std::size_t>(n);
        int complete = 0;
        std::size_t used = 0;
        bool close_after = false;
        const std::string_view held(c->buffer, c->held);
        for (std::size_t end; (end = held.find("\r\n\r\n", used)) != std::string_view::npos;) {
            close_after = held.substr(used, end - used).find("Connection: close") != std::string_view::npos;
            used = end + 4;
            ++complete;
        }
        std::memmove(c->buffer, c->buffer + used, c->held - used);
        c->held -= used;
        if (c->held == buffer_size) return close_connection(c);
        const bool short_read = static_cast<std::size_t>(n) < buffer_size - (c->held + used - n);
        if (complete > 0) {
            const std::size_t before = open_connections;
            answer_requests(c, complete);
            if (open_connections != before) return;
            if (close_after) return close_connection(c);
        }
        if (short_read) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 4585;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    const int posted = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event);
    event.data.ptr = &wheel;  // marks the eventfd
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, posted, &event);
    wheel.start(coarse_now_ms());
    epoll_event ready[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, ready, 64, wheel.wait_ms(coarse_now_ms(), open_connections));
        for (int i = 0; i < n; ++i) {
            void* which = ready[i].data.ptr;
            if (which == nullptr) {
                // The listener is level-triggered: one connection a report, as nginx takes them
                // without multi_accept, spares the accept that would only say EAGAIN; a queue of
                // them is reported again at the next wait.
                for (int round = 0; round < 1; ++round) {
                    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    auto* c = new Connection;
                    c->fd = fd;
                    ++open_connections;
                    epoll_event watch{};
                    watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                    watch.data.ptr = c;
                    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &watch);
                    // Added edge-triggered: bytes already there are reported at once.
                    wheel.set(c, coarse_now_ms() + idle_ms);
                }
            } else if (which == &wheel) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(posted, &count, sizeof count);
            } else {
                on_readable(static_cast<Connection*>(which));
            }
        }
        wheel.advance(coarse_now_ms(), close_connection);
    }
}
