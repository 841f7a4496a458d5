// The listener against clients that try to make it spend what they did not send: bodies
// announced but not sent, bodies beyond the shared budget, large bodies on routes that answer
// at once, header blocks framed to confuse a proxy, and requests caught by a stop.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/live_server.hpp"
#include "support/test_routes.hpp"

namespace {
using namespace testing_support;

// Resident memory of this process (server and clients alike), in bytes.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

std::string announce(std::size_t length, bool expect_continue = true) {
    std::string raw =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (expect_continue) raw += "Expect: 100-continue\r\n";
    return raw + "\r\n";
}

// A small application: an echo, a route that answers at once, and one that holds a worker
// until the test lets it go.
class HostileClients : public ::testing::Test {
protected:
    void start(web::ServerLimits limits = {}) {
        app_.add_route("GET", "/hello", [this](web::Request& request, const web::Params&) {
            std::lock_guard lock(threads_mutex_);
            hello_threads_[request.body.size()] = std::this_thread::get_id();
            return text_answer("hello");
        });
        add_echo_route(app_);
        app_.add_route(
            "GET", "/held",
            [this](web::Request&, const web::Params&) {
                {
                    std::lock_guard lock(threads_mutex_);
                    worker_threads_.insert(std::this_thread::get_id());
                }
                held_.fetch_add(1);
                release_.wait();
                return text_answer("held");
            },
            web::Dispatch::worker_pool);
        server_ = std::make_unique<LiveServer>(app_, limits);
    }
    void TearDown() override {
        if (!released_) let_go();
    }
    void let_go() {
        released_ = true;
        release_promise_.set_value();
    }
    unsigned short port() const { return server_->port(); }

    web::Application app_;
    std::unique_ptr<LiveServer> server_;
    std::atomic<int> held_{0};
    std::promise<void> release_promise_;
    std::shared_future<void> release_ = release_promise_.get_future().share();
    bool released_ = false;
    std::mutex threads_mutex_;
    std::set<std::thread::id> worker_threads_;              // seen running /held
    std::map<std::size_t, std::thread::id> hello_threads_;  // by body size
};

TEST_F(HostileClients, AnnouncedBodiesCostOnlyWhatArrives) {
    start();
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        clients.back()->send(announce(64 * 1024 * 1024));
        // The interim answer comes once the header is taken; the body takes room as it comes.
        EXPECT_EQ(clients.back()->read().status, 100u);
    }
    EXPECT_LT(resident_bytes() - before, 40u * 1024 * 1024);
    EXPECT_EQ(fetch(port(), get_request("/hello")).body, "hello");
}

TEST_F(HostileClients, BodiesBeyondTheSharedBudgetAre503) {
    web::ServerLimits limits;
    limits.body_budget_bytes = 600 * 1024;
    start(limits);

    // Headers alone take nothing from the budget, whatever they announce: each is asked for
    // its body.
    Client first(port()), second(port()), third(port());
    for (Client* client : {&first, &second, &third}) {
        client->send(announce(10 * 1024 * 1024));
        EXPECT_EQ(client->read().status, 100u);
    }
    // A body whose bytes outgrow the budget as they arrive is told to come back.
    first.send(std::string(700 * 1024, 'a'));
    Answer refused = first.read();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.reason, "Service Unavailable");
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_TRUE(first.closed_by_server());

    // What it held is free again, and the waiting headers hold nothing: a body fits.
    second.send(std::string(10, 'b'));
    Client fits(port());
    fits.send(announce(200 * 1024, false) + std::string(200 * 1024, 'c'));
    EXPECT_EQ(fits.read().body.size(), 200u * 1024);
}

// Thousands of connections that announce the largest body and send nothing cost the budget
// nothing: an honest upload beside them is served.
TEST_F(HostileClients, HeadersAloneDoNotTakeTheBodyBudget) {
    web::ServerLimits limits;
    limits.body_budget_bytes = 1024 * 1024;
    start(limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(port()));
        idle.back()->send(announce(64 * 1024 * 1024));
        EXPECT_EQ(idle.back()->read().status, 100u);
    }
    Client honest(port());
    honest.send(announce(200 * 1024, false) + std::string(200 * 1024, 'd'));
    const Answer answer = honest.read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.size(), 200u * 1024);
}

// A body trickled to hold its connection and its budget is cut once the grace is over; one
// that comes slowly but above the minimum rate, past the grace, is read whole and answered.
TEST_F(HostileClients, BodiesSlowerThanTheMinimumRateAreCutAfterTheGrace) {
    web::ServerLimits limits;
    limits.body_timeout = std::chrono::hours(24);  // only the rate can cut a body here
    limits.body_rate_grace = std::chrono::milliseconds(300);
    limits.min_body_rate = 1024;
    start(limits);

    Client trickler(port());
    trickler.send(announce(100000, false) + "t");
    EXPECT_TRUE(trickler.closed_by_server());

    Client slow(port());
    slow.send(announce(8 * 512, false));
    for (int piece = 0; piece < 8; ++piece) {
        slow.send(std::string(512, 's'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's pace: 5 KB/s
    }
    const Answer answer = slow.read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, std::string(8 * 512, 's'));
}

TEST_F(HostileClients, ChunkedBodiesAreChargedToTheBudgetAsTheyGrow) {
    web::ServerLimits limits;
    limits.body_budget_bytes = 256 * 1024;
    start(limits);
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64; ++i) chunked += "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(fetch(port(), chunked).status, 503u);
    EXPECT_EQ(fetch(port(),
                    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n")
                  .body,
              "abc");
}

TEST_F(HostileClients, LargeBodiesAreHandledOffTheConnectionThreads) {
    start();
    // Both workers held at once: the threads of the pool are the two seen.
    Client first(port()), second(port());
    first.send(get_request("/held"));
    second.send(get_request("/held"));
    while (held_ < 2) std::this_thread::yield();
    let_go();
    EXPECT_EQ(first.read().body, "held");
    EXPECT_EQ(second.read().body, "held");

    EXPECT_EQ(fetch(port(), get_request("/hello")).body, "hello");
    EXPECT_EQ(fetch(port(), "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                std::string(100000, 'x'))
                  .body,
              "hello");
    std::lock_guard lock(threads_mutex_);
    ASSERT_EQ(worker_threads_.size(), 2u);
    EXPECT_EQ(worker_threads_.count(hello_threads_.at(0)), 0u) << "a bare request waits for no one";
    EXPECT_EQ(worker_threads_.count(hello_threads_.at(100000)), 1u)
        << "a large body goes to a worker";
}

TEST_F(HostileClients, HeaderBlocksAreFramedStrictly) {
    start();
    struct Case {
        const char* name;
        std::string raw;
        unsigned status;
    };
    const Case cases[] = {
        {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", 200},
        {"HTTP/1.0 with two Host headers", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
         400},
        {"folded header line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"folded Content-Length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\nhello", 400},
        {"tab-folded line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
        {"empty lines before the request", "\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"bare line feeds before the request", "\n\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.raw);
        EXPECT_EQ(client.read().status, c.status) << c.name;
        if (c.status == 400) {
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
    }

    // An empty line between pipelined requests, and one whose line feed comes separately.
    Client client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n");
    EXPECT_EQ(client.read().body, "ab");
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n\r");
    EXPECT_EQ(client.read().body, "hello");
    client.send("\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body, "hello");
}

TEST_F(HostileClients, StopAnswersRequestsThatHaveArrivedAndClosesIdleOnesCleanly) {
    start();
    // Connections that were served once and are idle now.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        clients.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(clients.back()->read().body, "hello");
    }
    // Half of them send a request; on loopback it has arrived when send returns.
    for (int i = 0; i < 4; ++i) clients[i]->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    server_->stop();
    for (int i = 0; i < 4; ++i) {
        Answer answer = clients[i]->read();
        EXPECT_EQ(answer.body, "hello") << i;
        EXPECT_TRUE(clients[i]->closed_by_server()) << i;
    }
    for (int i = 4; i < 8; ++i) EXPECT_EQ(clients[i]->read_all(), "") << i;
}

}  // namespace
