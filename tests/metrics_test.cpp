// GET /metrics over a real socket: the text format, the exact increments a few known requests
// leave, histograms that a scraper can read, escaped label values, and refusals by reason.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

#include "shell/startup.hpp"
#include "support/eventually.hpp"
#include "support/live_server.hpp"

namespace {
using namespace testing_support;

// One sample: the series name and its labels, unescaped.
struct Series {
    // Compared as an exact string, so a histogram's "_bucket", "_sum" and "_count" samples are
    // three different names and none of them equals the family name in a TYPE line.
    std::string name;
    std::map<std::string, std::string> labels;
    // Orders by name first and by labels second, so a series can be a map key. The labels are a
    // sorted map themselves, so two series whose labels were given in a different order count as
    // the same key.
    bool operator<(const Series& other) const {
        return std::tie(name, labels) < std::tie(other.name, other.labels);
    }
};

// What a scraper reads: samples, and the TYPE of each family in order of appearance.
struct Scrape {
    // A series written twice keeps its last value here, while `order` lists it both times.
    std::map<Series, double> samples;
    std::vector<std::pair<std::string, std::string>> types;
    std::vector<Series> order;  // samples in the order written

    // A series that is absent reads as 0, so a counter that first appears between two scrapes
    // still gives the right difference. An expected 0 therefore holds for an absent series too;
    // where presence matters, check `types` or expect a value other than 0.
    double value(const std::string& name, std::map<std::string, std::string> labels = {}) const {
        auto it = samples.find(Series{name, std::move(labels)});
        return it == samples.end() ? 0 : it->second;
    }
    // Sums over every label set of one exact name. For responses counted 1 under status 200 and 1
    // under status 404 it gives 2.
    double total(const std::string& name) const {
        double sum = 0;
        for (const auto& [series, value] : samples) {
            if (series.name == name) sum += value;
        }
        return sum;
    }
};

// Parses the exposition strictly enough to catch what a scraper would choke on.
Scrape parse(const std::string& text) {
    // Walks the text line by line: a TYPE line adds to `types`, a HELP line is skipped, and
    // anything else must be a sample. The checks are not fatal, so after a failed one the parse
    // goes on as far as it can.
    Scrape scrape;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) ADD_FAILURE() << "last line without a line feed";
        std::string line = text.substr(at, end - at);
        // Moving past the line feed, or to the end of the text when there is none, is what ends
        // the loop.
        at = end == std::string::npos ? text.size() : end + 1;
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        // The prefix is 7 characters long: in "# TYPE x counter" the blank after the name is at 8,
        // which gives the name "x" and the type "counter".
        if (line.rfind("# TYPE ", 0) == 0) {
            auto blank = line.find(' ', 7);
            scrape.types.emplace_back(line.substr(7, blank - 7), line.substr(blank + 1));
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        Series series;
        // `i` is the one cursor for the whole sample line: past the name, then past each label,
        // then past the closing brace. Each step leaves it on the first character it has not used.
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') series.name += line[i++];
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                // A label is a name, an equals sign and an opening quote. Searching for the last
                // two together puts `eq` at the end of the name and the value at eq + 2.
                auto eq = line.find("=\"", i);
                EXPECT_NE(eq, std::string::npos) << line;
                // The expectation above only records the failure; leaving the loop keeps npos from
                // being used as an offset.
                if (eq == std::string::npos) break;
                std::string name = line.substr(i, eq - i);
                std::string value;
                // Only a quote without a backslash before it ends the value. For a\"b the
                // backslash branch consumes the quote as well, so the loop goes on to b and the
                // value becomes a"b.
                for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] != '\\') {
                        value += line[i];
                        continue;
                    }
                    char escaped = line[++i];
                    // These three are the only escapes accepted in a label value; n stands for a
                    // line feed, and the other two stand for themselves.
                    EXPECT_TRUE(escaped == '\\' || escaped == '"' || escaped == 'n') << line;
                    value += escaped == 'n' ? '\n' : escaped;
                }
                ++i;  // the closing quote
                series.labels[name] = value;
                // The comma is stepped over only when it is there, so the last label may be
                // followed by the brace directly.
                if (i < line.size() && line[i] == ',') ++i;
            }
            ++i;  // the closing brace
        }
        // Both forms of a sample, with labels and without, must have arrived at the blank before
        // the value. The null character stands for the end of the line, so a line without a value
        // fails here too.
        EXPECT_EQ(i < line.size() ? line[i] : '\0', ' ') << line;
        // std::stod throws when the text does not start with a number.
        scrape.samples[series] = std::stod(line.substr(i + 1));
        scrape.order.push_back(series);
    }
    return scrape;
}

// Each scrape is a request of its own that the server counts, so tests that compare two scrapes
// have to allow for the scrapes themselves.
Answer scrape_answer(unsigned short port) { return fetch(port, get_request("/metrics")); }
Scrape scrape(unsigned short port) { return parse(scrape_answer(port).body); }

// The answer's bytes as they arrived; the request asks for the connection to be closed.
std::string exchange(unsigned short port, const std::string& raw) {
    // A new connection for each exchange, which is why the accepted connections can be counted per
    // exchange.
    Client client(port);
    client.send(raw);
    return client.read_all();
}

std::string body_of(const std::string& answer) {
    // The header block ends at the first empty line; the 4 covers its CR LF CR LF.
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

// Encodes a real PNG in memory, 32 pixels wide and 24 high in one colour. It has to be decodable,
// because the tests count the decodes that uploads cause.
std::string picture() {
    cv::Mat pixels(24, 32, CV_8UC3, cv::Scalar(10, 200, 30));
    std::vector<unsigned char> bytes;
    cv::imencode(".png", pixels, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// With `filler` bytes of a text field beside the model and the picture.
std::string upload(std::string_view method, std::size_t filler = 0) {
    const std::string boundary = "metrics-boundary";
    // The third member is the file name: std::nullopt makes a text field, a string makes a file
    // part.
    std::vector<Part> parts{{"model_id", "3", std::nullopt},
                            {"image", picture(), std::string("p.png")}};
    // The filler only makes the body larger, which decides whether the upload is handled on its
    // connection's thread or by the worker pool.
    if (filler > 0) parts.push_back({"note", std::string(filler, 'n'), std::nullopt});
    return post_request(std::string("/api/") + std::string(method),
                        "multipart/form-data; boundary=" + boundary,
                        multipart_body(parts, boundary));
}

// The filler alone is 20,480 bytes, more than the 16 KiB header limit that these tests count on.
// If that limit is raised beyond this, the 431 cases no longer hold.
std::string oversized_header() {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20 * 1024, 'a') +
           "\r\nConnection: close\r\n\r\n";
}

class ServiceMetrics : public ::testing::Test {
protected:
    // Declared before the server, so it is already capturing when the server starts and is
    // destroyed only after the server has gone.
    CapturedConsole console_;  // the trace of every request, scrapes included
    // GoogleTest builds a new fixture for each test, so every test here starts a server of its
    // own.
    std::unique_ptr<LiveServer> server_ = serve_service();
    unsigned short port() const { return server_->port(); }
};

TEST_F(ServiceMetrics, AnswersInTheTextFormatAndIsTracedLikeAnyRequest) {
    const std::size_t before = console_.records().size();
    Answer answer = scrape_answer(port());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(answer.header("server"), "Brelvo Vision HTTP Server");
    EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
    Scrape scrape = parse(answer.body);
    // An info metric has the constant value 1; what it tells is in its labels.
    EXPECT_EQ(scrape.value("brelvo_build_info", {{"version", BRELVO_VERSION}}), 1);

    // Every family is typed once, counters end in _total, and every sample belongs to the
    // family typed last before it.
    std::set<std::string> typed;
    for (const auto& [name, type] : scrape.types) {
        // insert reports false for a name that is already in the set, which is how a second TYPE
        // line for one family is caught.
        EXPECT_TRUE(typed.insert(name).second) << name;
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
        if (type == "counter") {
            EXPECT_TRUE(name.ends_with("_total")) << name;
        }
    }
    // The only request so far is the scrape itself, so these families must be announced even
    // before there is anything to observe, such as a decoded image.
    for (const char* name : {"brelvo_http_requests_total", "brelvo_http_responses_total",
                             "brelvo_http_request_duration_seconds", "brelvo_http_refusals_total",
                             "brelvo_http_received_bytes_total", "brelvo_http_sent_bytes_total",
                             "brelvo_http_connections_accepted_total",
                             "brelvo_http_connections_open", "brelvo_http_worker_jobs_total",
                             "brelvo_http_worker_queue_depth", "brelvo_http_workers_busy",
                             "brelvo_image_decode_duration_seconds", "brelvo_build_info"}) {
        EXPECT_TRUE(typed.count(name)) << name;
    }

    // The trace: a start record and its completion records, like any other GET.
    ASSERT_TRUE(console_.wait_for(before + 3));
    auto messages = console_.messages();
    // Drops the records made before the scrape, so that front() is the scrape's own start record.
    std::vector<std::string> lines(messages.begin() + static_cast<long>(before), messages.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("-> GET(/metrics) - start"), std::string::npos) << lines.front();
    // The answer can be in the client's hands before the last record is written, so the end record
    // is waited for before it is looked up.
    ASSERT_TRUE(console_.wait_for(before + 4));
    EXPECT_NE(console_.messages().back().find("-> GET(/metrics) - end"), std::string::npos);
}

TEST_F(ServiceMetrics, HeadAndOptionsWorkAsOnAnyRoute) {
    Client client(port());
    // Both requests go out in one write on one connection, so the answers must come back on it in
    // the same order.
    client.send(
        "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer to HEAD carries a Content-Length but no body. The client has to be told, or it
    // would take the bytes of the next answer for the missing body.
    Answer head = client.read(/*head=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(head.header("content-length"), "0");
    EXPECT_TRUE(head.body.empty());
    Answer options = client.read();
    EXPECT_EQ(options.status, 200u);
    EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(fetch(port(), get_request("/metrics", "POST")).status, 405u);
}

TEST_F(ServiceMetrics, KnownRequestsLeaveExactlyTheirIncrements) {
    // Taken before the first scrape, because that scrape's own answer time is part of the sum
    // compared with `elapsed` below.
    const auto began = std::chrono::steady_clock::now();
    const std::string first_scrape = get_request("/metrics");
    const std::string first_answer = exchange(port(), first_scrape);
    // A scrape counts its own request before it is made, and its answer after.
    const Scrape before = parse(body_of(first_answer));

    struct Sent {
        std::string raw;
        unsigned status;
    };
    // One request for each way through the server: answered, no such route, wrong method, refused
    // before it is a request, and an upload that decodes an image. Each status appears again in
    // the expected labels below, so a new row changes the totals too.
    const std::vector<Sent> sent = {
        {get_request("/"), 200},   {get_request("/nowhere"), 404}, {get_request("/", "POST"), 405},
        {oversized_header(), 431}, {upload("DET"), 200},
    };
    std::size_t request_bytes = 0;
    // The first scrape's answer is counted only after its body was made, so its bytes belong to
    // the difference between the scrapes.
    std::size_t answer_bytes = first_answer.size();
    for (const auto& request : sent) {
        std::string answer = exchange(port(), request.raw);
        // "HTTP/1.1 " takes nine characters, so the three from offset 9 are the status code.
        EXPECT_EQ(answer.substr(9, 3), std::to_string(request.status)) << answer.substr(0, 40);
        request_bytes += request.raw.size();
        answer_bytes += answer.size();
    }
    const std::string last_scrape = get_request("/metrics");
    // The last scrape's request is already counted when its body is made, whereas its answer is
    // not; so its request bytes are added here and its answer's bytes nowhere.
    request_bytes += last_scrape.size();
    const Scrape after = parse(body_of(exchange(port(), last_scrape)));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
    auto delta = [&](const std::string& name, std::map<std::string, std::string> labels = {}) {
        return after.value(name, labels) - before.value(name, labels);
    };

    // The route label is the pattern as registered, not the path requested, so the upload to
    // /api/DET counts here.
    const std::string api = "/api/<m_method>";
    EXPECT_EQ(delta("brelvo_http_requests_total", {{"route", "/"}, {"method", "GET"}}), 1);
    EXPECT_EQ(delta("brelvo_http_requests_total", {{"route", "unmatched"}, {"method", "GET"}}), 1);
    EXPECT_EQ(delta("brelvo_http_requests_total", {{"route", "/"}, {"method", "POST"}}), 1);
    EXPECT_EQ(delta("brelvo_http_requests_total", {{"route", api}, {"method", "POST"}}), 1);
    EXPECT_EQ(delta("brelvo_http_requests_total", {{"route", "/metrics"}, {"method", "GET"}}), 1);
    // Five are four of the sent requests and the last scrape. The oversized one is refused before
    // it has a method or a route, and so does not count as a request.
    EXPECT_EQ(
        after.total("brelvo_http_requests_total") - before.total("brelvo_http_requests_total"), 5);

    // The answers are the five sent requests' and the first scrape's, six in all. The /metrics row
    // is thus the first scrape's answer, while the /metrics request counted above is the last
    // scrape's.
    const std::vector<std::pair<std::map<std::string, std::string>, double>> answers = {
        {{{"route", "/"}, {"method", "GET"}, {"status", "200"}}, 1},
        {{{"route", "unmatched"}, {"method", "GET"}, {"status", "404"}}, 1},
        {{{"route", "/"}, {"method", "POST"}, {"status", "405"}}, 1},
        {{{"route", "refused"}, {"method", "other"}, {"status", "431"}}, 1},
        {{{"route", api}, {"method", "POST"}, {"status", "200"}}, 1},
        {{{"route", "/metrics"}, {"method", "GET"}, {"status", "200"}}, 1},
    };
    for (const auto& [labels, expected] : answers) {
        EXPECT_EQ(delta("brelvo_http_responses_total", labels), expected)
            << labels.at("route") << " " << labels.at("status");
    }
    EXPECT_EQ(
        after.total("brelvo_http_responses_total") - before.total("brelvo_http_responses_total"),
        6);

    // Goes through every reason the server lists, so a refusal counted under a second reason is
    // caught as well.
    for (const auto& [series, value] : after.samples) {
        if (series.name != "brelvo_http_refusals_total") continue;
        const double expected = series.labels.at("reason") == "header_too_large" ? 1 : 0;
        EXPECT_EQ(value - before.value(series.name, series.labels), expected)
            << series.labels.at("reason");
    }
    EXPECT_EQ(delta("brelvo_http_request_duration_seconds_count"), 6);
    // Each answer's time lies within the test's own, refusals included.
    EXPECT_GE(delta("brelvo_http_request_duration_seconds_sum"), 0);
    // The exchanges run one after another, so their times cannot overlap and their sum cannot
    // exceed the time that passed.
    EXPECT_LE(delta("brelvo_http_request_duration_seconds_sum"), elapsed.count());
    EXPECT_EQ(delta("brelvo_image_decode_duration_seconds_count"), 1);
    // Five exchanges and the last scrape, each on its own connection; the first scrape's
    // connection was already counted in `before`.
    EXPECT_EQ(delta("brelvo_http_connections_accepted_total"), 6);
    // At least the connection of the scrape itself is open. Earlier ones may not have been closed
    // yet, so no exact number can be expected.
    EXPECT_GE(after.value("brelvo_http_connections_open"), 1);
    EXPECT_EQ(delta("brelvo_http_sent_bytes_total"), static_cast<double>(answer_bytes));
    // The refused header block is read only as far as its limit before the answer; the rest
    // may still be on its way when the last scrape is made.
    const double received = delta("brelvo_http_received_bytes_total");
    EXPECT_LE(received, static_cast<double>(request_bytes));
    // Everything but the refused block must have arrived in full, and of that block at least 16
    // KiB. The block is 20,538 bytes long, so up to 4,154 bytes may be missing.
    EXPECT_GE(received, static_cast<double>(request_bytes - oversized_header().size() + 16 * 1024));
}

TEST_F(ServiceMetrics, HistogramsAreCumulativeAndCountTheirObservations) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(port(), upload("CLS")).substr(9, 3), "200");
        EXPECT_EQ(exchange(port(), get_request("/api/status")).substr(9, 3), "200");
    }
    const std::string text = scrape_answer(port()).body;
    const Scrape scrape = parse(text);
    for (const auto& [family, type] : scrape.types) {
        if (type != "histogram") continue;
        // Lies below any bound from zero up, so the first bucket passes the strict comparison.
        double previous_bound = -1;
        double previous_count = 0;
        bool saw_infinity = false;
        // Uses the order written, not the map: sorted as text, "+Inf" would come before "0.1" and
        // "10" before "2". The buckets of a family are taken as one run, which works only while
        // its histogram has no label besides `le`.
        for (const auto& series : scrape.order) {
            if (series.name != family + "_bucket") continue;
            const std::string& le = series.labels.at("le");
            const double bound = le == "+Inf" ? 1e300 : std::stod(le);
            EXPECT_GT(bound, previous_bound) << family << " le=" << le;
            const double count = scrape.samples.at(series);
            EXPECT_GE(count, previous_count) << family << " le=" << le;
            previous_bound = bound;
            previous_count = count;
            // Assigned, not accumulated, so it ends up true only when "+Inf" is the last bucket.
            saw_infinity = le == "+Inf";
        }
        EXPECT_TRUE(saw_infinity) << family;
        // After the loop this is the count of the "+Inf" bucket, which holds every observation and
        // so must equal the total.
        EXPECT_EQ(scrape.value(family + "_count"), previous_count) << family;
        EXPECT_GE(scrape.value(family + "_sum"), 0) << family;
    }
    // One observation per answer, per decode.
    EXPECT_EQ(scrape.value("brelvo_http_request_duration_seconds_count"),
              scrape.total("brelvo_http_responses_total"));
    EXPECT_GE(scrape.value("brelvo_image_decode_duration_seconds_count"), 3);
    EXPECT_GT(scrape.value("brelvo_image_decode_duration_seconds_sum"), 0);
}

// An upload too large to be handled on its connection's thread is handed to the worker pool,
// and counted; once it is answered, the pool empties.
TEST_F(ServiceMetrics, WorkerGaugesReturnToZero) {
    // The exact difference of one below works because a scrape is not handed to the pool itself.
    const double handed = scrape(port()).value("brelvo_http_worker_jobs_total");
    // The filler of 20 KiB is what makes this upload too large for its connection's thread.
    EXPECT_EQ(exchange(port(), upload("DET", 20 * 1024)).substr(9, 3), "200");
    EXPECT_EQ(scrape(port()).value("brelvo_http_worker_jobs_total"), handed + 1);
    // A worker may still be finishing when the client already has its answer, so the gauges are
    // polled. Both are read from one scrape, so they are seen together.
    EXPECT_TRUE(eventually([this] {
        const Scrape now = scrape(port());
        return now.value("brelvo_http_workers_busy") == 0 &&
               now.value("brelvo_http_worker_queue_depth") == 0;
    }));
}

// A route pattern and an info label carrying a backslash, a double quote and a line feed.
TEST(MetricsLabels, ValuesAreEscaped) {
    const std::vector<std::string> patterns = {"/q\"uote", "/back\\slash", "/line\nfeed"};
    web::Application app;
    for (const auto& pattern : patterns) {
        app.add_route("GET", pattern,
                      [](web::Request&, const web::Params&) { return web::Response{}; });
    }
    auto metrics = std::make_shared<web::Metrics>("test");
    // The name is joined to the prefix given to Metrics, which makes this series test_odd_info.
    metrics->info("odd_info", "Help with a \\ and a\nline feed.", {{"value", "a\\b\"c\nd"}});
    app.serve_metrics("/metrics", metrics);
    LiveServer server(app);
    // The targets are percent-encoded forms of the patterns: %22 is the quote, %5C the backslash
    // and %0A the line feed. They match only once the server has decoded the path.
    for (const char* target : {"/q%22uote", "/back%5Cslash", "/line%0Afeed"}) {
        EXPECT_EQ(fetch(server.port(), get_request(target)).status, 200u) << target;
    }
    const std::string text = fetch(server.port(), get_request("/metrics")).body;
    // These literals are escaped twice, once for C++ and once for the format: the text searched
    // for is route="/q\"uote".
    EXPECT_NE(text.find("route=\"/q\\\"uote\""), std::string::npos) << text;
    EXPECT_NE(text.find("route=\"/back\\\\slash\""), std::string::npos);
    EXPECT_NE(text.find("route=\"/line\\nfeed\""), std::string::npos);
    EXPECT_NE(text.find("test_odd_info{value=\"a\\\\b\\\"c\\nd\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("# HELP test_odd_info Help with a \\\\ and a\\nline feed.\n"),
              std::string::npos);
    // Reads the same text back: after unescaping, each label must equal the original string, so
    // the escaping loses nothing.
    const Scrape scrape = parse(text);
    for (const auto& pattern : patterns) {
        EXPECT_EQ(scrape.value("test_http_responses_total",
                               {{"route", pattern}, {"method", "GET"}, {"status", "200"}}),
                  1)
            << pattern;
    }
    EXPECT_EQ(scrape.value("test_odd_info", {{"value", "a\\b\"c\nd"}}), 1);
}

// Refusals of the listener, each under its reason; the time-outs wait for the server to close.
TEST(MetricsRefusals, EachRefusalCountsUnderItsReason) {
    web::Application app;
    app.add_route("GET", "/", [](web::Request&, const web::Params&) { return web::Response{}; });
    app.serve_metrics("/metrics", std::make_shared<web::Metrics>("test"));
    web::ServerLimits limits;
    // Kept short because one of the cases below has to sit this time-out out.
    limits.header_timeout = std::chrono::seconds(1);
    LiveServer server(app, limits);

    struct Case {
        std::string raw;  // sent, then the connection is left to the server
        const char* reason;
        const char* status;  // of the answer, "" when the connection is closed without one
    };
    // The folded header line is what makes the second case malformed. The 413 comes from the
    // announced length alone, as no body is ever sent. The header time-out case lacks the empty
    // line that ends the block, and the idle one sends nothing at all.
    const std::vector<Case> cases = {
        {oversized_header(), "header_too_large", "431"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  folded\r\n\r\n", "malformed", "400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nExpect: wishes\r\n\r\n", "expectation", "417"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n", "body_too_large",
         "413"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "header_timeout", ""},
        {"", "idle_timeout", ""},
    };
    for (const auto& c : cases) {
        const Scrape before = scrape(server.port());
        Client client(server.port());
        if (!c.raw.empty()) client.send(c.raw);
        // Reads until the server closes the connection, so the limit given here has to outlast the
        // longest time-out among the cases.
        const std::string answer = client.read_all(10000);
        if (*c.status) {
            EXPECT_EQ(answer.substr(9, 3), c.status) << c.reason;
        } else {
            EXPECT_EQ(answer, "") << c.reason;
        }
        const Scrape after = scrape(server.port());
        const std::map<std::string, std::string> labels = {{"reason", c.reason}};
        EXPECT_EQ(after.value("test_http_refusals_total", labels) -
                      before.value("test_http_refusals_total", labels),
                  1)
            << c.reason;
        // The total rising by one as well shows that no refusal is counted under two reasons and
        // that the scrapes add none.
        EXPECT_EQ(
            after.total("test_http_refusals_total") - before.total("test_http_refusals_total"), 1)
            << c.reason;
    }
}

// At the connection limit, a further connection is turned away at once. Connections that just
// ended may still hold their place for a moment: open more until one is turned away.
TEST(MetricsRefusals, ConnectionsBeyondTheLimitCountAsTurnedAway) {
    web::Application app;
    app.add_route("GET", "/", [](web::Request&, const web::Params&) { return web::Response{}; });
    app.serve_metrics("/metrics", std::make_shared<web::Metrics>("test"));
    web::ServerLimits limits;
    limits.max_connections = 2;
    LiveServer server(app, limits);
    const std::map<std::string, std::string> labels = {{"reason", "connection_limit"}};
    const double before = scrape(server.port()).value("test_http_refusals_total", labels);

    // Keeps the answered connections open, since each holds a place only as long as it lives.
    std::vector<std::unique_ptr<Client>> held;
    int turned_away = 0;
    // With both places free, two connections are answered with 200 and the third with 503. If the
    // first scrape's connection still holds a place, the 503 comes earlier. The bound of 10 ends
    // the loop when no limit is applied.
    while (turned_away == 0 && held.size() < 10) {
        held.push_back(std::make_unique<Client>(server.port()));
        held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const unsigned status = held.back()->read().status;
        EXPECT_TRUE(status == 200 || status == 503) << status;
        if (status == 503) ++turned_away;
    }
    ASSERT_EQ(turned_away, 1);
    held.clear();
    // Until the server has seen the held connections end, a scrape may be turned away too.
    Answer answer;
    ASSERT_TRUE(eventually([&] {
        answer = fetch(server.port(), get_request("/metrics"));
        // The server counts these refusals under the same reason, so they have to be added for the
        // final comparison to hold.
        if (answer.status == 503) ++turned_away;
        return answer.status == 200u;
    }));
    EXPECT_EQ(parse(answer.body).value("test_http_refusals_total", labels) - before, turned_away);
}

}  // namespace
