// Every request of a table, valid or refused, fed to a real server in two pieces split at every
// byte offset, and one byte at a time, each piece read by the server before the next is sent:
// every way of arriving gives the answers the whole request gets in one write.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/live_server.hpp"
#include "support/service_process.hpp"
#include "support/test_routes.hpp"

namespace {
using namespace testing_support;

// One connection's worth of bytes: raw may hold more than one request, and name only labels a
// failure. Whatever raw holds must lead the server to close the connection, as exchange reads
// until the close.
struct SplitCase {
    const char* name;
    std::string raw;
};

std::vector<SplitCase> split_cases() {
    const std::string host = "Host: x\r\n";
    // Ends the connection once the request is answered. In the pipelined pair only the second
    // request carries it; on the first it would end the connection before the second was answered.
    const std::string close = "Connection: close\r\n";
    return {
        {"GET", "GET /hello HTTP/1.1\r\n" + host + close + "\r\n"},
        {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n"},
        {"empty lines first", "\r\n\r\nGET /hello HTTP/1.1\r\n" + host + close + "\r\n"},
        {"body",
         "POST /echo HTTP/1.1\r\n" + host + close + "Content-Length: 11\r\n\r\nhello world"},
        {"body with line feeds",
         "POST /echo HTTP/1.1\r\n" + host + close + "Content-Length: 11\r\n\r\nhello\n world"},
        {"chunked", "POST /echo HTTP/1.1\r\n" + host + close +
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n "
                        "world\r\n0\r\nT: z\r\n\r\n"},
        {"pipelined pair", "GET /hello HTTP/1.1\r\n" + host + "\r\nPOST /echo HTTP/1.1\r\n" + host +
                               close + "Content-Length: 3\r\n\r\nabc"},
        {"expect 100-continue", "POST /echo HTTP/1.1\r\n" + host + close +
                                    "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok"},
        {"absolute form", "GET http://x/hello HTTP/1.1\r\n" + host + close + "\r\n"},
        {"HTTP/1.2 served as 1.1", "GET /hello HTTP/1.2\r\n" + host + close + "\r\n"},
        {"HTTP/2.0", "GET /hello HTTP/2.0\r\n" + host + "\r\n"},
        {"no version", "GET / \r\n\r\n"},
        {"bare LF ends the block", "GET /hello HTTP/1.1\r\n" + host + "\n"},
        {"bare LF ends the request line", "GET /hello HTTP/1.1\n" + host + "\r\n"},
        {"bare LF after the last chunk",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n"},
        {"bare LF in a trailer",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: z\n\r\n"},
        {"bare LF after a chunk size",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n"},
        {"host with a path", "GET /hello HTTP/1.1\r\nHost: x:1/p\r\n\r\n"},
        {"host list", "GET /hello HTTP/1.1\r\nHost: x, y\r\n\r\n"},
        {"host with user", "GET /hello HTTP/1.1\r\nHost: u@x\r\n\r\n"},
        {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n"},
        {"asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n"},
        {"authority for GET", "GET x:443 HTTP/1.1\r\n" + host + "\r\n"},
        {"folded", "GET /hello HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n"},
        {"two lengths",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"header too large",
         "GET /hello HTTP/1.1\r\n" + host + "X-Big: " + std::string(300, 'a') + "\r\n\r\n"},
        {"line too large", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n" + host + "\r\n"},
    };
}

// What a server sent on one connection, up to its close: the Date headers taken out, as the
// second may turn between two runs.
std::string without_dates(std::string answers) {
    // Each match is erased from the CRLF before "Date: " up to, but not including, the CRLF after
    // it, so the lines around it stay apart: "A\r\nDate: x\r\nB" becomes "A\r\nB". The search for
    // the end starts at at + 2 to step over the leading CRLF. If no CRLF follows, everything from
    // the match on goes.
    for (std::size_t at; (at = answers.find("\r\nDate: ")) != std::string::npos;) {
        answers.erase(at, answers.find("\r\n", at + 2) - at);
    }
    return answers;
}

// One server for a whole test, with a metrics object the test reads directly to learn how much the
// server has taken in.
class FramingSplit : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = web::Application();
        app_.add_route("GET", "/hello",
                       [](web::Request&, const web::Params&) { return text_answer("hello"); });
        add_echo_route(app_);
        metrics_ = std::make_shared<web::Metrics>("test");
        app_.serve_metrics("/metrics", metrics_);
        web::ServerLimits limits;
        // Both 300-byte fillers of the table exceed this. A small limit also keeps the refused
        // requests short, and every byte of a request costs a further exchange.
        limits.header_bytes = 256;
        server_ = std::make_unique<LiveServer>(app_, limits);
    }

    // Reads the counter from the metrics object and not through /metrics, as a scrape over a
    // socket would add its own bytes to the count. The blank that ends the name keeps longer
    // metric names from matching. Without such a line the result is -1.
    long long received() const {
        std::istringstream text(metrics_->exposition());
        for (std::string line; std::getline(text, line);) {
            constexpr std::string_view name = "test_http_received_bytes_total ";
            if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
        }
        return -1;
    }

    // Sends `raw` in the pieces that begin at `cuts`, each once the server has read all before
    // it (or has begun to answer: a refusal need not wait for the rest), then reads to the close.
    std::string exchange(const std::string& raw, const std::vector<std::size_t>& cuts) {
        const int fd = connect_to(server_->port());
        EXPECT_GE(fd, 0);
        // The counter covers the whole server, so exchanges must run one after another, and the
        // starting value must be taken before the first byte is sent.
        const long long before = received();
        std::size_t at = 0;
        // N cuts make N + 1 pieces: a cut at 3 in 10 bytes sends bytes 0 to 2, then 3 to 9, and no
        // cuts send everything at once. The cuts must ascend and lie within raw, as end - at is
        // unsigned.
        for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
            const std::size_t end = piece < cuts.size() ? cuts[piece] : raw.size();
            (void)::send(fd, raw.data() + at, end - at, MSG_NOSIGNAL);
            at = end;
            // Nothing follows the last piece, so there is no read to wait for.
            if (piece == cuts.size()) break;
            EXPECT_TRUE(eventually([&] {
                // A poll with no time-out only looks. It also reports a close, so a refusal that
                // comes before the rest was read ends the wait.
                pollfd answer{fd, POLLIN, 0};
                return received() >= before + static_cast<long long>(at) ||
                       ::poll(&answer, 1, 0) > 0;
            }));
        }
        std::string answers;
        char bytes[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0) {
                // The marker stays in the result, so a connection left open shows up as a
                // difference and not as a shorter answer.
                answers += "<no close>";
                break;
            }
            const auto n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) break;
            answers.append(bytes, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return without_dates(answers);
    }

    web::Application app_;
    std::shared_ptr<web::Metrics> metrics_;
    // Declared last and so destroyed first, while the application and its metrics still exist.
    std::unique_ptr<LiveServer> server_;
};

TEST_F(FramingSplit, EverySplitGivesTheAnswersOfTheWholeRequest) {
    for (const SplitCase& c : split_cases()) {
        SCOPED_TRACE(c.name);
        // The uncut request is the yardstick; which status it gets is not checked here. The two
        // assertions below keep the comparison meaningful, since two empty or two unclosed
        // exchanges would match as well.
        const std::string whole = exchange(c.raw, {});
        ASSERT_NE(whole.find("HTTP/1."), std::string::npos) << whole;
        ASSERT_EQ(whole.find("<no close>"), std::string::npos) << whole;
        // Cuts run from 1 to size - 1, so neither piece is empty. The 10 bytes of "GET / \r\n\r\n"
        // give 9 splits here, and below one exchange in 10 pieces.
        for (std::size_t cut = 1; cut < c.raw.size(); ++cut) {
            ASSERT_EQ(exchange(c.raw, {cut}), whole) << "split at " << cut;
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.raw.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(exchange(c.raw, every_byte), whole) << "one byte at a time";
    }
}

}  // namespace
