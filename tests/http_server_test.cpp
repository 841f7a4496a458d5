// The listener over real sockets, with a small application of its own: framing, limits,
// keep-alive, pipelining, time-outs, the worker pool and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/test_routes.hpp"

namespace {
using namespace testing_support;
using namespace std::chrono_literals;

// Holds the blocking handlers that enter it until the test lets them go.
class Gate {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // False only if a test hangs.
    bool wait_for_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

web::Application test_app(Gate* gate = nullptr) {
    web::Application app;
    app.add_route("GET", "/hello",
                  [](web::Request&, const web::Params&) { return text_answer("hello"); });
    add_echo_route(app);
    app.add_route(
        "GET", "/slow",
        [gate](web::Request&, const web::Params&) {
            if (gate) gate->enter();
            return text_answer("slow");
        },
        web::Dispatch::worker_pool);
    app.add_route("GET", "/throw", [](web::Request&, const web::Params&) -> web::Response {
        throw std::runtime_error("handler broke");
    });
    return app;
}

class HttpServer : public ::testing::Test {
protected:
    void start(web::ServerLimits limits = {}) {
        app_ = test_app(&gate_);
        app_.on_unexpected_failure([this](const web::Request& request, std::string_view failure) {
            std::lock_guard lock(traces_mutex_);
            traces_ += request.path + " [" + request.method + "]\n" + std::string(failure);
        });
        server_ = std::make_unique<LiveServer>(app_, limits);
    }
    // Limits under which only the header time-out can end a connection while a test runs.
    static web::ServerLimits only_header_timeout(std::chrono::seconds header_timeout) {
        web::ServerLimits limits;
        limits.header_timeout = header_timeout;
        limits.body_timeout = std::chrono::hours(24);
        limits.min_body_rate = 0;
        limits.write_timeout = std::chrono::hours(24);
        return limits;
    }
    void SetUp() override { start(); }
    // A handler still held would keep the server from stopping.
    void TearDown() override {
        gate_.open();
        server_.reset();
    }
    unsigned short port() const { return server_->port(); }

    Gate gate_;
    web::Application app_;
    std::unique_ptr<LiveServer> server_;
    std::mutex traces_mutex_;
    std::string traces_;
};

TEST_F(HttpServer, EveryAnswerCarriesServerAndDate) {
    for (const char* raw : {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "BROKEN\r\n\r\n"}) {
        Answer answer = fetch(port(), raw);
        EXPECT_EQ(answer.header("server"), "Brelvo Vision HTTP Server") << raw;
        EXPECT_TRUE(answer.header("date").ends_with(" GMT")) << raw;
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size())) << raw;
    }
}

TEST_F(HttpServer, KeepsAliveAndAnswersPipelinedRequestsInOrder) {
    Client client(port());
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthird");
    EXPECT_EQ(client.read().body, "first");
    EXPECT_EQ(client.read().body, "hello");
    Answer third = client.read();
    EXPECT_EQ(third.body, "third");
    EXPECT_FALSE(third.has_header("connection"));
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read().header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
}

// A long run of pipelined requests, there before the first is answered, is answered whole and
// in order, whether the next header block is parsed from what is buffered or read at once from
// the socket, and whether kept connections shrink or never do. Reads split the run at every
// possible place, header blocks included.
TEST_F(HttpServer, AnswersALongRunOfPipelinedRequestsInOrder) {
    constexpr int count = 50000;
    std::string run;
    for (int i = 0; i < count; ++i) {
        run += "GET /hello HTTP/1.1\r\nHost: x\r\nX-Index: " + std::to_string(i) + "\r\n\r\n";
    }
    for (const bool shrinks : {true, false}) {
        server_.reset();
        web::ServerLimits limits;
        if (!shrinks) limits.idle_shrink_after = limits.header_timeout;
        start(limits);
        Client client(port());
        std::thread sender([&] { client.send(run); });
        int answered = 0;
        while (answered < count) {
            const Answer answer = client.read();
            if (answer.status != 200 || answer.body != "hello") {
                ADD_FAILURE() << answer.status << " " << answer.body;
                break;
            }
            ++answered;
        }
        sender.join();
        EXPECT_EQ(answered, count) << (shrinks ? "shrinking" : "never shrinking");
    }
}

// A header block that arrives in pieces, each read before the next is sent, is read as one
// block: the request line alone, then fields one by one, or pieces that end a byte into the
// next field. A line folded across pieces is still refused, and the header limit holds over
// all the pieces together.
TEST_F(HttpServer, HeaderBlocksArrivingInPiecesAreReadAsOne) {
    server_.reset();
    app_ = test_app();
    const auto metrics = std::make_shared<web::Metrics>("test");
    app_.serve_metrics("/metrics", metrics);
    web::ServerLimits limits;
    limits.header_bytes = 1024;
    server_ = std::make_unique<LiveServer>(app_, limits);
    const auto received = [&] {
        std::istringstream text(metrics->exposition());
        for (std::string line; std::getline(text, line);) {
            constexpr std::string_view name = "test_http_received_bytes_total ";
            if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
        }
        return -1LL;
    };

    // Pieces of 26 bytes, each a byte into the next field, until the block reaches the limit
    // with its last piece.
    std::vector<std::string> oversized{"GET /hello HTTP/1.1\r\nHost: x\r\nX"};
    for (std::size_t size = oversized[0].size(); size < limits.header_bytes; size += 26) {
        oversized.push_back("-F: " + std::string(20, 'v') + "\r\nX");
    }
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        unsigned status;
    } cases[] = {
        {"the request line, then the fields", {"GET /hello HTTP/1.1\r\n", "Host: x\r\n\r\n"}, 200},
        {"field by field",
         {"GET /hello HTTP/1.1\r\nHost: x\r\n", "X-A: a\r\n", "X-B: b\r\n", "\r\n"},
         200},
        {"a byte into the next field",
         {"GET /hello HTTP/1.1\r\nHost: x\r\nX", "-A: a\r\nX", "-B: b\r\n\r\n"},
         200},
        {"a line folded across pieces",
         {"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n", " b\r\n\r\n"},
         400},
        {"over the limit in pieces", oversized, 431},
    };
    for (const auto& c : cases) {
        Client client(port());
        for (const std::string& piece : c.pieces) {
            const long long before = received();
            client.send(piece);
            ASSERT_TRUE(testing_support::eventually([&] {
                return received() >= before + static_cast<long long>(piece.size());
            })) << c.name;
        }
        EXPECT_EQ(client.read().status, c.status) << c.name;
    }
}

// A client that asked to close gets its answer and a clean end: closed at once when nothing
// of it is left unread, and after a lingering close when it sent more (a close with unread
// bytes would be a reset, which can destroy the answer on its way).
TEST_F(HttpServer, ClosingRequestsEndCleanlyWhateverFollowsThem) {
    const std::string closing = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const struct {
        const char* label;
        std::string raw;
    } cases[] = {
        {"nothing after it", closing},
        {"a request after it", closing + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bytes after it", closing + std::string(100000, 'x')},
        {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.raw);
        EXPECT_EQ(client.read().status, 200u) << c.label;
        EXPECT_TRUE(client.closed_by_server()) << c.label;
        EXPECT_FALSE(client.was_reset()) << c.label;
    }
}

TEST_F(HttpServer, SpeaksHttp10) {
    Client once(port());
    once.send("GET /hello HTTP/1.0\r\n\r\n");
    Answer answer = once.read();
    EXPECT_EQ(answer.version, 10u);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_TRUE(once.closed_by_server());

    Client kept(port());
    kept.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(kept.read().header("connection"), "keep-alive");
    kept.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(kept.read().body, "hello");
}

TEST_F(HttpServer, ReadsChunkedBodies) {
    Answer answer = fetch(port(),
                          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "abcde");
}

TEST_F(HttpServer, RefusesFramingsThatSmuggleRequests) {
    const char* framings[] = {
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
        "Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
    };
    for (const char* framing : framings) {
        Client client(port());
        client.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + framing +
                    "\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        Answer answer = client.read();
        EXPECT_EQ(answer.status, 400u) << framing;
        EXPECT_EQ(answer.reason, "Bad Request") << framing;
        EXPECT_TRUE(client.closed_by_server()) << framing;
    }
    Client old(port());
    old.send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(old.read().status, 400u);
}

TEST_F(HttpServer, ReadsLargeBodiesSentInPieces) {
    std::string body;
    for (int i = 0; body.size() < 700000; ++i) body += std::to_string(i) + ',';
    // Announced, it is read in place for its first 256 KiB and staged after that; chunked, it
    // outgrows its first room and takes the room of the largest body.
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 50000) {
        auto piece = std::string_view(body).substr(at, 50000);
        std::ostringstream size;
        size << std::hex << piece.size();
        chunked += size.str() + "\r\n" + std::string(piece) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::pair<std::string, std::string> framings[] = {
        {"Content-Length: " + std::to_string(body.size()), body},
        {"Transfer-Encoding: chunked", chunked},
    };
    for (const auto& [framing, sent] : framings) {
        Client client(port());
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n");
        // The last piece is smaller than what the connection waits for at once while it can:
        // were it to wait for more, the body's time-out would end the connection unanswered.
        // The pauses only make the pieces likely to arrive apart.
        for (std::size_t at = 0; at < sent.size(); at += 300000) {
            client.send(std::string_view(sent).substr(at, 300000));
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(client.read().body, body) << framing;
        client.send(get_request("/hello"));
        EXPECT_EQ(client.read().body, "hello") << framing;
    }
}

// An answer larger than the socket takes at once goes out in pieces as the client reads it (the
// client reads nothing until it has sent all it has); then the request pipelined behind it is
// served.
TEST_F(HttpServer, WritesAnswersLargerThanTheSocketTakes) {
    std::string body(24 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
    Client client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const Answer echoed = client.read();
    EXPECT_EQ(echoed.status, 200u);
    EXPECT_EQ(echoed.body.size(), body.size());
    EXPECT_TRUE(echoed.body == body);
    EXPECT_EQ(client.read().body, "hello");
}

TEST_F(HttpServer, AnswersExpectContinueBeforeTheBody) {
    Client client(port());
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    Answer interim = client.read();
    EXPECT_EQ(interim.status, 100u);
    client.send("body");
    EXPECT_EQ(client.read().body, "body");

    Answer refused = fetch(port(),
                           "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                           "Expect: something-else\r\n\r\nbody");
    EXPECT_EQ(refused.status, 417u);
}

TEST_F(HttpServer, EnforcesHeaderAndBodyLimits) {
    server_.reset();
    web::ServerLimits limits;
    limits.header_bytes = 1024;
    limits.body_bytes = 1000;
    start(limits);

    Answer header = fetch(
        port(), "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_EQ(header.status, 431u);

    // Refused on the announced length, before the body is read: the client may still be
    // sending it, and must still get the answer.
    Client big(port());
    big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
             std::string(50000, 'b'));
    Answer announced = big.read();
    EXPECT_EQ(announced.status, 413u);
    EXPECT_EQ(announced.reason, "Payload Too Large");
    EXPECT_TRUE(big.closed_by_server());

    std::string chunks = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) chunks += "64\r\n" + std::string(100, 'c') + "\r\n";
    chunks += "0\r\n\r\n";
    EXPECT_EQ(fetch(port(), chunks).status, 413u);

    Answer fits = fetch(port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                                    std::string(1000, 'd'));
    EXPECT_EQ(fits.status, 200u);
    EXPECT_EQ(fits.body.size(), 1000u);
}

TEST_F(HttpServer, RefusesMalformedRequestsWithoutReachingTheApplication) {
    server_.reset();
    std::atomic<bool> reached = false;
    app_.before_request([&reached](web::Request&) { reached = true; });
    server_ = std::make_unique<LiveServer>(app_);
    // Gone with its body unfinished: the connection ends, and nothing reaches the application.
    Client cut(port());
    cut.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
    cut.finish_sending();
    EXPECT_TRUE(cut.closed_by_server());
    for (const auto& [raw, status] : std::initializer_list<std::pair<const char*, unsigned>>{
             {"BROKEN\r\n\r\n", 400},
             {"GET /hello HTTP/9.9\r\n\r\n", 505},
             {"GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400}}) {
        Answer answer = fetch(port(), raw);
        EXPECT_EQ(answer.status, status) << raw;
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    }
    EXPECT_FALSE(reached);
}

struct RefusalCase {
    const char* name;
    std::string raw;
    unsigned status;
    unsigned version;  // of the answer's status line
};

// The listener's own refusals are framed as every other answer: once the header is read, in
// the request's version, and without reaching the application (so without a trace).
TEST_F(HttpServer, RefusalsKeepTheVersionOfARequestWhoseHeaderWasRead) {
    server_.reset();
    std::atomic<bool> reached = false;
    app_.before_request([&reached](web::Request&) { reached = true; });
    web::ServerLimits limits;
    limits.body_bytes = 1000;
    limits.body_budget_bytes = 500;
    server_ = std::make_unique<LiveServer>(app_, limits);
    const RefusalCase cases[] = {
        {"malformed target", "GET /api/%zz HTTP/1.0\r\n\r\n", 400, 10},
        {"malformed target 1.1", "GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, 11},
        {"folded line", "GET /hello HTTP/1.0\r\nX-A: a\r\n b\r\n\r\n", 400, 10},
        {"chunked", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 10},
        {"two hosts", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, 10},
        {"no host 1.1", "GET /hello HTTP/1.1\r\n\r\n", 400, 11},
        {"expectation", "POST /echo HTTP/1.0\r\nContent-Length: 4\r\nExpect: x\r\n\r\nbody", 417,
         10},
        {"body too large", "POST /echo HTTP/1.0\r\nContent-Length: 2000\r\n\r\n", 413, 10},
        {"body budget", "POST /echo HTTP/1.0\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'x'),
         503, 10},
        {"body budget 1.1",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'x'),
         503, 11},
        // Before the header is read, the version is not known.
        {"malformed request line", "BROKEN\r\n\r\n", 400, 11},
        {"header too large",
         "GET /hello HTTP/1.0\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, 11},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.raw);
        Answer answer = client.read();
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.version, c.version) << c.name;
        // Closed after the refusal: said so where HTTP/1.1 would otherwise keep the connection.
        EXPECT_EQ(answer.header("connection"), c.version == 11 ? "close" : "") << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    EXPECT_FALSE(reached);
}

TEST_F(HttpServer, UnexpectedFailureIsAnswered500WithATrace) {
    Answer answer = fetch(port(), get_request("/throw"));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.reason, "Internal Server Error");
    std::lock_guard lock(traces_mutex_);
    EXPECT_NE(traces_.find("/throw [GET]"), std::string::npos) << traces_;
    EXPECT_NE(traces_.find("std::runtime_error: handler broke"), std::string::npos) << traces_;
}

TEST_F(HttpServer, IdleConnectionsDoNotKeepNewClientsOut) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(fetch(port(), get_request("/hello")).body, "hello");
}

TEST_F(HttpServer, BlockingHandlersDoNotStallOtherConnections) {
    // Both workers held: the in-place route still answers.
    Client first(port()), second(port());
    first.send(get_request("/slow"));
    second.send(get_request("/slow"));
    ASSERT_TRUE(gate_.wait_for_entered(2));
    EXPECT_EQ(fetch(port(), get_request("/hello")).body, "hello");
    gate_.open();
    EXPECT_EQ(first.read().body, "slow");
    EXPECT_EQ(second.read().body, "slow");
}

TEST_F(HttpServer, ClosesSilentAndTricklingClients) {
    server_.reset();
    start(only_header_timeout(1s));
    // Answered once, then silent: the header time-out starts again after each answer, also
    // when the upload before it ran under the longer body time-out.
    Client answered(port());
    answered.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(answered.read().status, 100u);  // the header is in: the body's time runs
    answered.send("ab");
    Client silent(port());
    Client trickling(port());
    trickling.send("GET /hello HTTP/1.1\r\n");
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(trickling.closed_by_server());
    // More than the header time-out has passed since the upload's header: it is still open.
    answered.send("cd");
    EXPECT_EQ(answered.read().body, "abcd");
    EXPECT_TRUE(answered.closed_by_server());
}

// Kept connections that go quiet give back all they can make anew and wait for the poller alone;
// with no grace at all, each one does so right after its answer, and whatever comes next, at
// once or in pieces, pipelined or not, is still read whole.
TEST_F(HttpServer, KeptConnectionsThatShrinkWhenIdleStillServe) {
    server_.reset();
    web::ServerLimits limits = only_header_timeout(2s);
    limits.idle_shrink_after = 0ms;
    start(limits);
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<std::vector<std::string>> cases = {
        {hello},
        {"GET /hel", "lo HTTP/1.1\r\nHost: x\r\n", "\r\n"},
        {hello + hello},
        {"\r\n", hello},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", "hi"},
    };
    Client kept(port());
    for (std::size_t round = 0; round < 3; ++round) {
        for (const auto& pieces : cases) {
            std::string joined;
            for (const auto& piece : pieces) {
                kept.send(piece);
                joined += piece;
            }
            const bool two = joined == hello + hello;
            const bool echo = joined.starts_with("POST");
            for (int i = 0; i < (two ? 2 : 1); ++i) {
                auto answer = kept.read();
                EXPECT_EQ(answer.status, 200u) << joined;
                EXPECT_EQ(answer.body, echo ? "hi" : "hello") << joined;
            }
        }
    }
    // The header's time still runs out for a shrunk connection that stays silent.
    EXPECT_TRUE(kept.closed_by_server());
    EXPECT_FALSE(kept.was_reset());
}

// The quiet spells themselves are counted on a clock of the test's own (connection_timing_test);
// here the real pool reports one.
TEST_F(HttpServer, ReportsWhenTheWorkerPoolHasGoneQuiet) {
    server_.reset();
    std::promise<void> quiet;
    std::atomic<bool> reported{false};
    auto options = LiveServer::options();
    options.workers_idle_after = 1ms;
    options.on_workers_idle = [&] {
        if (!reported.exchange(true)) quiet.set_value();
    };
    server_ = std::make_unique<LiveServer>(app_, options);
    auto echoed = fetch(port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(echoed.body, "hi");
    EXPECT_EQ(quiet.get_future().wait_for(60s), std::future_status::ready);
    server_.reset();  // before the promise goes
}

TEST_F(HttpServer, StopFinishesAnswersInProgressAndClosesIdleConnections) {
    server_.reset();
    web::ServerLimits limits;
    limits.shutdown_grace = 24h;  // the held answer is let go once the idle connection is closed
    start(limits);
    Client idle(port());
    Client busy(port());
    busy.send(get_request("/slow"));
    ASSERT_TRUE(gate_.wait_for_entered(1));
    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    EXPECT_TRUE(idle.closed_by_server());
    gate_.open();
    EXPECT_EQ(busy.read().body, "slow");
    stopped.get();
}

// A kept connection answered a moment before the stop, whose client neither sends nor closes,
// gets the stop's moment for a request, then the closing drain's, and ends: the stop does not
// wait for the header's time-out or the grace given to answers in progress.
TEST_F(HttpServer, StopClosesAKeptConnectionWhoseClientStaysSilent) {
    server_.reset();
    web::ServerLimits limits;
    limits.header_timeout = 24h;
    limits.shutdown_grace = 24h;
    start(limits);
    Client kept(port());
    kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(kept.read().body, "hello");
    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    EXPECT_TRUE(kept.closed_by_server());
    // Only a hung stop takes this long.
    EXPECT_EQ(stopped.wait_for(120s), std::future_status::ready);
}

}  // namespace
