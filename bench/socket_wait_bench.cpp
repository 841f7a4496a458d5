// What it costs a kept connection to wait for its next request. With the I/O library's epoll
// reactor, a read that is started right after an answer either tries the socket first (a recv
// that, unless the next request is already there, finds nothing) or, as a bare wait for
// readability, re-arms the socket's epoll registration: one system call either way, on top of
// the read that finally takes the request. These measure that call against the machine's
// cheapest system call, over one socket and round-robin over many (colder socket state).
//
//   apt-get install -y libbenchmark-dev
//   cmake -S . -B build-microbench -DCMAKE_BUILD_TYPE=Release -DBRELVO_BENCH=ON -DBRELVO_TESTS=OFF
//   cmake --build build-microbench --target socket_wait_bench
//   taskset -c 1 build-microbench/bench/socket_wait_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// `count` connected loopback pairs; the accepted ends are the ones measured. Nothing is ever
// sent, so every read finds nothing.
class Connections {
public:
    explicit Connections(int count) {
        const rlimit wanted{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &wanted);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0 ||
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                std::abort();
            }
            const int accepted = ::accept(listener_, nullptr, nullptr);
            if (accepted < 0) std::abort();
            clients_.push_back(client);
            accepted_.push_back(accepted);
        }
    }
    ~Connections() {
        for (const int fd : clients_) ::close(fd);
        for (const int fd : accepted_) ::close(fd);
        ::close(listener_);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    const std::vector<int>& accepted() const { return accepted_; }

private:
    int listener_ = -1;
    std::vector<int> clients_;
    std::vector<int> accepted_;
};

// The floor: a system call that does no work.
void BM_TrivialSystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_TrivialSystemCall);

// The read tried before waiting, when the next request has not come yet (EAGAIN).
void BM_ReadThatFindsNothing(benchmark::State& state) {
    const Connections connections(static_cast<int>(state.range(0)));
    const auto& sockets = connections.accepted();
    char buffer[1024];
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::recv(sockets[next], buffer, sizeof buffer, MSG_DONTWAIT));
        next = next + 1 == sockets.size() ? 0 : next + 1;
    }
}
BENCHMARK(BM_ReadThatFindsNothing)->Arg(1)->Arg(1024);

// A wait for readability without that read: the registration re-armed (EPOLL_CTL_MOD).
void BM_RearmedWait(benchmark::State& state) {
    const Connections connections(static_cast<int>(state.range(0)));
    const auto& sockets = connections.accepted();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : sockets) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) std::abort();
    }
    std::size_t next = 0;
    for (auto _ : state) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
        event.data.fd = sockets[next];
        benchmark::DoNotOptimize(::epoll_ctl(poller, EPOLL_CTL_MOD, sockets[next], &event));
        next = next + 1 == sockets.size() ? 0 : next + 1;
    }
    ::close(poller);
}
BENCHMARK(BM_RearmedWait)->Arg(1)->Arg(1024);

}  // namespace
