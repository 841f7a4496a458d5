// Hostile inputs to the trace: bodies and fields sized so that work quadratic in their size, or
// memory many times their size, would show (a quadratic grouping or parse would run for hours,
// far beyond the test's time-out, where a linear one takes well under a second).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/service_suite.hpp"
#include "tracing/log_notation.hpp"

namespace {
using namespace testing_support;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's shadow memory and quarantine make resident memory meaningless, and its checks
// make work ten times slower: sizes shrink, and only the plain build checks memory.
constexpr bool rss_is_meaningful = false;
#else
constexpr bool rss_is_meaningful = true;
#endif
constexpr std::size_t shrink = rss_is_meaningful ? 1 : 8;

// 400,000 distinct names: a linear search per field would compare 8 * 10^10 names.
TEST(HostileFields, GroupingIsLinearInTheNumberOfFields) {
    constexpr std::size_t count = 400'000;
    web::Pairs pairs;
    pairs.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) pairs.emplace_back("n" + std::to_string(i), "v");
    pairs.emplace_back("n0", "again");
    const std::string shown = tracing::format_fields(pairs);
    EXPECT_TRUE(shown.starts_with(R"({"n0": ["v", "again"], "n1": ["v"], "n2": ["v"], )"));
    EXPECT_TRUE(shown.ends_with(R"(, "n399999": ["v"]})"));
    // Every name once with 9 characters of notation around it and its value, ", " between
    // groups, the second value of n0 and the braces.
    std::size_t names = 0;
    for (std::size_t i = 0; i < count; ++i) names += 1 + std::to_string(i).size();
    EXPECT_EQ(shown.size(), names + count * 9 + (count - 1) * 2 + 9 + 2);
}

std::string repeated(std::string_view open, std::string_view item, std::size_t count,
                     std::string_view close) {
    std::string text(open);
    text.reserve(open.size() + count * (item.size() + 1) + close.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += item;
    }
    text += close;
    return text;
}

std::string json_get(const std::string& body) {
    return "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostileJson : public ServiceSuite {};

// 1.2 MB of [{},{},...] took 28-46 s when the parser re-scanned each object's parent, time
// quadratic in the body: at 4.8 MB that would be over seven minutes. Objects whose names come
// out of order are shown sorted, every one of them.
TEST_F(HostileJson, LargeArraysOfObjectsAreShownInLinearTime) {
    const struct {
        std::string body;
        std::string shown;
    } cases[] = {
        {repeated("[", "{}", 1'600'000 / shrink, "]"),
         repeated("[", "{}", 1'600'000 / shrink, "]")},
        {repeated("[", R"({"b":0, "a":1})", 400'000 / shrink, "]"),
         repeated("[", R"({"a":1,"b":0})", 400'000 / shrink, "]")},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        Client client(port());
        client.send(json_get(c.body));
        EXPECT_EQ(client.read().status, 200u);
        ASSERT_TRUE(console.wait_for(4));
        const std::string start = console.messages().front();
        const auto json_line = start.rfind("\njson: ");
        ASSERT_NE(json_line, std::string::npos);
        EXPECT_TRUE(start.compare(json_line + 7, std::string::npos, c.shown) == 0);
    }
}

// Nesting beyond 512 levels is refused, also when the body goes on for megabytes.
TEST_F(HostileJson, DeepNestingIsRefused) {
    CapturedConsole console;
    Client client(port());
    client.send(json_get(std::string(4'000'000, '[')));
    EXPECT_EQ(client.read().status, 400u);
    ASSERT_TRUE(console.wait_for(1));
    EXPECT_EQ(console.messages().front(), "400 Bad Request: The JSON body is nested too deeply.");
}

constexpr std::size_t mib = 1024 * 1024;

std::size_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

// The process's peak resident memory from now on, above what it holds now.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to VmRSS
        base_kib_ = status_kib("VmRSS");
    }
    std::size_t rise_mib() const {
        const std::size_t peak = status_kib("VmHWM");
        return peak > base_kib_ ? (peak - base_kib_) / 1024 : 0;
    }

private:
    std::size_t base_kib_ = 0;
};

// Standard output into a pipe that a thread of the test drains, counting what the service
// writes; the process's own console for the while.
class DrainedStdout {
public:
    DrainedStdout() : displaced_(console::install_console(console::Console{})) {
        std::fflush(stdout);
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_end_ = ends[0];
        saved_ = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        reader_ = std::thread([this] {
            std::vector<char> chunk(1 << 16);
            for (ssize_t n; (n = read(read_end_, chunk.data(), chunk.size())) > 0;) {
                bytes_ += static_cast<std::size_t>(n);
            }
        });
    }
    ~DrainedStdout() {
        finish();
        console::install_console(std::move(displaced_));
    }
    // Every byte written to standard output so far, once the reader has taken them all.
    std::size_t finish() {
        if (saved_ >= 0) {
            EXPECT_TRUE(console::flush_stdout());
            dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
            close(saved_);
            saved_ = -1;
            reader_.join();
            close(read_end_);
        }
        return bytes_;
    }

private:
    console::Console displaced_;
    int read_end_ = -1;
    int saved_ = -1;
    std::size_t bytes_ = 0;  // the reader's until it has ended
    std::thread reader_;
};

class HostileSizes : public ServiceSuite {};

// The value is shown three times (form and values lines, "model_id: " record), each of its
// 32 MiB as a four-character escape: 384 MiB of output, which once cost over 1.8 GB of memory.
TEST_F(HostileSizes, EscapedModelIdIsShownWithinBoundedMemory) {
    const std::size_t size = (rss_is_meaningful ? 32 : 8) * mib;
    const std::string body = multipart_body({{"model_id", std::string(size, '\x01'), {}}}, "bound");
    const std::string raw = post_request("/api/CLS", "multipart/form-data; boundary=bound", body);
    DrainedStdout drained;
    const PeakMemory peak;
    EXPECT_EQ(fetch(port(), raw).status, 400u);  // no image part
    const std::size_t written = drained.finish();
    EXPECT_GT(written, 3 * 4 * size);
    if (rss_is_meaningful) {
        EXPECT_LE(peak.rise_mib(), 256u);
    }
    std::printf("model_id of %zu MiB: peak memory +%zu MiB, %zu MiB written\n", size / mib,
                peak.rise_mib(), written / mib);
}

// Text and JSON bodies shown whole: the data line holds the body, the json line its text.
TEST_F(HostileSizes, LargeBodiesAreShownWithinBoundedMemory) {
    const std::size_t scale = rss_is_meaningful ? 1 : 4;
    const struct {
        const char* name;
        std::string raw;
        std::size_t body;
    } cases[] = {
        {"64 MiB text", "", 64 * mib / scale},
        {"32 MiB JSON array of empty objects", "", 32 * mib / scale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool json = std::string_view(c.name).find("JSON") != std::string_view::npos;
        const std::string body =
            json ? repeated("[", "{}", (c.body - 2) / 3, "]") : std::string(c.body, 't');
        const std::string raw = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: " +
                                std::string(json ? "application/json" : "text/plain") +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
        DrainedStdout drained;
        const PeakMemory peak;
        EXPECT_EQ(fetch(port(), raw).status, 200u);
        const std::size_t written = drained.finish();
        EXPECT_GT(written, (json ? 2 : 1) * body.size());
        if (rss_is_meaningful) {
            EXPECT_LE(peak.rise_mib(), 256u);
        }
        std::printf("%s: peak memory +%zu MiB, %zu MiB written\n", c.name, peak.rise_mib(),
                    written / mib);
    }
}

std::string urlencoded_post(std::size_t fields) {
    std::string body;
    for (std::size_t i = 0; i < fields; ++i) body += "f" + std::to_string(i) + "=x&";
    return "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostileForm : public ServiceSuite {};

// 160,000 distinct names in 1.4 MB: refused at the 1001st field, before any grouping.
TEST_F(HostileForm, TooManyUrlencodedFieldsAreRefused) {
    CapturedConsole console;
    Client client(port());
    client.send(urlencoded_post(160'000));
    EXPECT_EQ(client.read().status, 413u);
    ASSERT_TRUE(console.wait_for(4));
    const auto messages = console.messages();
    EXPECT_EQ(messages.front(),
              "413 Payload Too Large: the URL-encoded body has more than 1000 fields");
}

TEST_F(HostileForm, AThousandFieldsAreShownWhole) {
    CapturedConsole console;
    Client client(port());
    client.send(urlencoded_post(1000));
    EXPECT_EQ(client.read().status, 405u);
    ASSERT_TRUE(console.wait_for(5));
    const std::string start = console.messages().front();
    EXPECT_NE(start.find(R"(form: {"f0": ["x"], "f1": ["x"], )"), std::string::npos);
    EXPECT_NE(start.find(R"("f999": ["x"]}
values: query={} form={"f0": ["x"], )"),
              std::string::npos);
}

}  // namespace
