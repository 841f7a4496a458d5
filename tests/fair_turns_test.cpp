// Connections of one I/O thread take turns: one that floods it with pipelined requests gets one
// turn in each pass over the thread's work, however many reports its socket raised meanwhile,
// so a neighbour's request is handled after a few of the flood's, not after thousands. And new
// requests wait, on every connection alike, while the request gate is shut.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/service_process.hpp"
#include "support/test_routes.hpp"
#include "web/request_gate.hpp"

namespace {
using namespace testing_support;

TEST(FairTurns, AFloodOfPipelinedRequestsLetsANeighbourThrough) {
    // Which connection's requests the thread handled, in order.
    std::mutex mutex;
    std::vector<char> handled;
    web::Application app;
    for (const char who : {'a', 'b'}) {
        app.add_route("GET", std::string("/mark/") + who, [&, who](web::Request&, const web::Params&) {
            std::lock_guard lock(mutex);
            handled.push_back(who);
            return text_answer("");
        });
    }
    LiveServer server(app, web::ServerLimits{}, 1, 1);
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return handled.size();
    };

    // The flood: pipelined requests written in many small pieces, each raising a report of its
    // own, and its answers read as they come so that the socket never fills.
    const int flood = connect_to(server.port());
    ASSERT_GE(flood, 0);
    std::atomic<bool> flooding = true;
    std::thread reader([&] {
        char bytes[65536];
        while (::recv(flood, bytes, sizeof bytes, 0) > 0) {
        }
    });
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < 8; ++i) batch += "GET /mark/a HTTP/1.1\r\nHost: x\r\n\r\n";
        while (flooding) {
            if (::send(flood, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
        }
    });
    ASSERT_TRUE(eventually([&] { return count() > 20000; }));

    Client neighbour(server.port());
    const std::size_t before = count();
    neighbour.send("GET /mark/b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(neighbour.read().status, 200u);
    std::size_t after = 0;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = before; i < handled.size(); ++i) {
            if (handled[i] == 'b') break;
            ++after;
        }
    }
    flooding = false;
    writer.join();
    ::shutdown(flood, SHUT_RDWR);
    reader.join();
    ::close(flood);
    // A turn is at most 16 requests; the neighbour's connection is accepted and read in the
    // passes that follow its arrival.
    EXPECT_LT(after, 200u) << "flood requests handled before the neighbour's";
}

}  // namespace

namespace {

// A gate the test opens and shuts, counting how often connections looked at it.
class TestGate final : public web::RequestGate {
public:
    // The answer is read before the look is counted: a test that has seen a look may shut the
    // gate, and that look still answers as the gate stood.
    bool open(bool first) const noexcept override {
        const bool answer = is_open;
        (first ? asked_for_first : asked_for_next) = true;
        ++looks;
        return answer;
    }
    mutable std::atomic<int> looks = 0;
    mutable std::atomic<bool> asked_for_first = false;
    mutable std::atomic<bool> asked_for_next = false;
    std::atomic<bool> is_open = false;
};

// While the gate is shut no new request is taken, on a fresh connection or after an answer; a
// request already begun is still answered; once the gate opens, everything waiting goes on.
TEST(RequestGate, NewRequestsWaitWhileItIsShutAndGoOnOnceItOpens) {
    std::atomic<int> handled = 0;
    web::Application app;
    app.add_route("GET", "/count", [&](web::Request&, const web::Params&) {
        ++handled;
        return text_answer("");
    });
    TestGate gate;
    gate.is_open = true;
    web::ServerOptions options = LiveServer::options({}, 1, 1);
    options.request_gate = &gate;
    LiveServer server(app, options);

    // Begun while the gate is open, completed after it shut: answered.
    Client begun(server.port());
    begun.send("GET /count HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(eventually([&] { return gate.looks > 0; }));
    gate.is_open = false;
    begun.send("\r\n");
    EXPECT_EQ(begun.read().status, 200u);
    EXPECT_EQ(handled, 1);

    // New requests, pipelined on that connection and on a fresh one: they wait, and the
    // connections look at the gate again and again meanwhile.
    begun.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
    Client fresh(server.port());
    fresh.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
    const int looked = gate.looks;
    ASSERT_TRUE(eventually([&] { return gate.looks > looked + 4; }));
    EXPECT_EQ(handled, 1);

    gate.is_open = true;
    EXPECT_EQ(begun.read().status, 200u);
    EXPECT_EQ(fresh.read().status, 200u);
    EXPECT_EQ(handled, 3);
    // The gate was told which requests were their connection's first.
    EXPECT_TRUE(gate.asked_for_first);
    EXPECT_TRUE(gate.asked_for_next);
}

// A gate that stays shut holds up no stop: the connections waiting at it end within the moment
// a stop gives them (with a request they sent still unread, answered with the close), and then
// nothing keeps their thread looking at the gate. Without the bound, the stop would wait the
// whole (here endless) grace.
TEST(RequestGate, AShutGateHoldsUpNoStop) {
    web::Application app;
    app.add_route("GET", "/", [](web::Request&, const web::Params&) { return text_answer(""); });
    TestGate gate;
    web::ServerLimits limits;
    limits.shutdown_grace = std::chrono::hours(24);
    web::ServerOptions options = LiveServer::options(limits, 1, 1);
    options.request_gate = &gate;
    LiveServer server(app, options);
    Client waiting(server.port());
    waiting.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return gate.looks > 1; }));
    server.stop();  // returns once every loop has ended
    EXPECT_EQ(waiting.read().headers["connection"], "close");
}

}  // namespace
