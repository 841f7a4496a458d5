// The real program under the conditions of a hostile or careless environment: few descriptors,
// a console that takes no output, too little memory. Each test runs it on its own port 4585,
// in a network namespace of its own where the system allows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/heap.hpp"
#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/service_process.hpp"

namespace {
using namespace testing_support;

constexpr unsigned short port = 4585;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct Descriptors {
    explicit Descriptors(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            int fd = connect_to(port);
            if (fd >= 0) held.push_back(fd);
        }
    }
    ~Descriptors() {
        for (int fd : held) ::close(fd);
    }
    std::vector<int> held;
};

// The first `count` CPUs this process may run on.
std::vector<int> allowed_cpus(std::size_t count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// How many connections the service holds, as its metrics say, asked on a connection kept open
// (one that closed may not have been let go of yet).
double connections_open(Client& asking) {
    asking.send(get_request("/metrics"));
    const std::string body = asking.read().body;
    const std::string name = "\nbrelvo_http_connections_open ";
    const auto at = body.find(name);
    return at == std::string::npos ? -1 : std::stod(body.substr(at + name.size()));
}

// This process holds a thousand connections too.
void raise_own_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HostileProcess, ServesBeyondTheCommonSoftDescriptorLimit) {
    raise_own_descriptor_limit();
    ProcessOptions options;
    options.descriptors = rlimit{1024, 4096};
    ServiceProcess service(options);
    Descriptors idle(1100);
    ASSERT_EQ(idle.held.size(), 1100u);
    // Accepted after all of them: they hold their descriptors by then.
    EXPECT_EQ(fetch(port, get_request("/api/status")).status, 200u);
}

TEST(HostileProcess, OutOfDescriptorsNewClientsHearAtOnceAndServiceRecovers) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own for its checks, and "
                        "takes their lack for a fault";
    }
    ProcessOptions options;
    options.descriptors = rlimit{64, 64};
    // One event loop, so one listening socket: the late client is taken after every idle one.
    // (With a listening socket per loop, one loop may reach it while descriptors are still free.)
    options.cpus = allowed_cpus(1);
    ServiceProcess service(options);
    // The connections the start-up check opened and closed must have been let go of first: one
    // let go of later frees a descriptor, and the late client below would be served in it.
    Client asking(port);
    EXPECT_TRUE(
        eventually([&] { return connections_open(asking) == 1; }, std::chrono::milliseconds(10)));
    {
        Descriptors idle(80);
        // Not left hanging in the backlog: answered 503 (or closed) at once.
        Client late(port);
        late.send(get_request("/api/status"));
        try {
            EXPECT_EQ(late.read().status, 503u);
        } catch (const std::runtime_error& closed) {
            EXPECT_STREQ(closed.what(), "connection closed before an answer");
        }
    }
    // Descriptors free again once the service has seen those connections end: served as usual.
    EXPECT_TRUE(eventually(
        [] {
            try {
                return fetch(port, get_request("/api/status")).status == 200u;
            } catch (const std::runtime_error&) {
                return false;  // still closed at once for want of a descriptor
            }
        },
        std::chrono::milliseconds(10)));
}

TEST(HostileProcess, StopEndsTheProcessWhileStandardOutputTakesNothing) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    char errors_path[] = "/tmp/brelvo-stderr-XXXXXX";
    int errors = ::mkstemp(errors_path);
    ASSERT_GE(errors, 0);
    ::unlink(errors_path);
    ProcessOptions options;
    options.stdout_fd = pipe_ends[1];
    options.stderr_fd = errors;
    ServiceProcess service(options);
    ::close(pipe_ends[1]);  // the read end stays open and is never read
    // Records larger than the pipe and the service's backlog together.
    for (int i = 0; i < 3; ++i) {
        Client client(port);
        client.send(post_request("/", "text/plain", std::string(4 * 1024 * 1024, 'x')));
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_for_exit(30000), 0);
    ::close(pipe_ends[0]);
    // What could not be written is counted on standard error.
    std::string said(4096, '\0');
    auto length = ::pread(errors, said.data(), said.size(), 0);
    said.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    ::close(errors);
    EXPECT_NE(said.find("could not be written to standard output"), std::string::npos) << said;
}

// A console slower than the requests: the service answers no further ahead of it than a
// bounded backlog of records (a few hundred KiB, not the megabytes a thread would once pile
// up before it stopped), while everyone still gets answers, a fresh connection included.
TEST(HostileProcess, ASlowConsoleHoldsTheServiceToABoundedBacklog) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ProcessOptions options;
    options.stdout_fd = pipe_ends[1];
    ServiceProcess service(options);
    ::close(pipe_ends[1]);

    // Standard output drained at about 2 MB/s, far below what the service answers, until the
    // service ends.
    std::atomic<std::size_t> drained = 0;
    std::thread drainer([&] {
        char chunk[4096];
        while (true) {
            const auto n = ::read(pipe_ends[0], chunk, sizeof chunk);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the console's pace
        }
    });

    // A health check's records take about 340 bytes; counted low, so that the bound is not
    // met by overcounting.
    constexpr std::size_t record_bytes = 300;
    constexpr int flood = 12000;  // records of about 4 MB
    Client flooder(port);
    std::string batch;
    for (int i = 0; i < flood; ++i) batch += "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread sender([&] { flooder.send(batch); });
    std::size_t furthest_ahead = 0;
    int answered = 0;
    bool probed = false;
    for (; answered < flood; ++answered) {
        ASSERT_EQ(flooder.read().status, 200u);
        const std::size_t produced = static_cast<std::size_t>(answered + 1) * record_bytes;
        const std::size_t out = drained;
        if (produced > out) furthest_ahead = std::max(furthest_ahead, produced - out);
        if (!probed && answered == flood / 4) {
            probed = true;
            EXPECT_EQ(fetch(port, get_request("/api/status")).status, 200u);
        }
    }
    sender.join();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_for_exit(30000), 0);
    drainer.join();
    ::close(pipe_ends[0]);
    EXPECT_LT(furthest_ahead, std::size_t{1} << 20) << "bytes of records ahead of the console";
}

TEST(HostileProcess, StartedWithStandardOutputClosedLogsIntoNothingElse) {
    ProcessOptions options;
    options.stdout_fd = -2;
    ServiceProcess service(options);
    EXPECT_EQ(fetch(port, get_request("/api/status")).status, 200u);
    // Had anything the service opened taken descriptor 1, the log would be written into it.
    char target[256] = {};
    auto length = ::readlink(("/proc/" + std::to_string(service.pid()) + "/fd/1").c_str(), target,
                             sizeof target - 1);
    EXPECT_EQ(std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0), "/dev/null");
}

TEST(HostileProcess, AllocationFailureIsAnsweredAndTheServiceLivesOn) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
    std::size_t resting = 0;
    {
        ServiceProcess measured;
        // The heap's reserve is faulted in once the service answers: resting includes it. The
        // heap holds a few MiB without it, so a resident heap the reserve's size is a filled one.
        ASSERT_TRUE(
            eventually([&] { return measured.heap_resident() >= shell::heap_reserve_bytes; },
                       std::chrono::milliseconds(5)));
        resting = measured.memory("VmSize");
    }
    ASSERT_GT(resting, 0u);
    ProcessOptions options;
    // The resting size includes the heap's reserve, free memory the bodies take first.
    options.address_space = resting - shell::heap_reserve_bytes + 64 * 1024 * 1024;
    ServiceProcess service(options);
    // Bodies the address space cannot hold, or can hold but not decode and trace as well:
    // wherever the allocation fails, the request is answered and the next one served.
    const std::string boundary = "b0undary";
    int refused = 0;
    for (std::size_t mib : {20, 40, 60}) {
        const std::string body = multipart_body(
            {{"model_id", std::string(mib * 1024 * 1024, '\x01'), {}}, {"image", "x", "x.png"}},
            boundary);
        // Refused while it still uploads, the client may find the connection closed under its
        // feet once the service has read what it is willing to drop.
        Client client(port);
        bool sent = true;
        try {
            client.send(
                post_request("/api/DET", "multipart/form-data; boundary=" + boundary, body));
        } catch (const std::exception&) {
            sent = false;
        }
        Answer answer;
        try {
            answer = client.read();
        } catch (const std::exception& cut) {
            if (sent) ADD_FAILURE() << mib << " MiB: " << cut.what();
        }
        EXPECT_TRUE(answer.status == 200u || answer.status == 500u || answer.status == 503u ||
                    (!sent && answer.status == 0u))
            << mib << " MiB: " << answer.status;
        if (answer.status != 200u) ++refused;
        EXPECT_EQ(fetch(port, get_request("/api/status")).status, 200u) << mib << " MiB";
        ASSERT_TRUE(service.running()) << mib << " MiB";
    }
    EXPECT_GT(refused, 0) << "no allocation failed: the limit is too generous to test anything";
}

}  // namespace
