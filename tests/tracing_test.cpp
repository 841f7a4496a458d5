// Whole traces through the real server: which records each kind of exchange leaves on the
// console, in which order and with what content.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "shell/console/console_log.hpp"
#include "support/service_suite.hpp"
#include "support/test_routes.hpp"

namespace {
using namespace testing_support;

// Placeholders in expected traces: {peer} is the client's address and port; a line "{elapsed}"
// matches any "Completed in N.NNN secs" record.
struct TraceCase {
    // Becomes part of the googletest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string request;  // {peer}-free raw request; Connection: close is added
    unsigned status;
    // The messages this exchange alone leaves, in order; the test accounts separately for those of
    // the closing request it makes itself.
    std::vector<std::string> trace;
};

// googletest finds this by argument-dependent lookup and prints the short name instead of the raw
// request bytes.
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

// The line breaks here are real ones: the start record is a single message of five lines. The form
// is shown twice, on its own line and again among the values. The defaults describe a request
// without body, form fields, query or JSON.
std::string start_record(const std::string& line, const std::string& data = "b''",
                         const std::string& form = "{}", const std::string& query = "{}",
                         const std::string& json = "None") {
    return "[{peer}] -> " + line + " - start\ndata: " + data + "\nform: " + form +
           "\nvalues: query=" + query + " form=" + form + "\njson: " + json;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string is found at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Connection: close makes the server end the connection after its answer, which the trace test
// waits for. A content type without a body still sends "Content-Length: 0", as
// json_type_without_body needs; with neither, both headers are left out.
std::string request(const std::string& head, const std::string& body = {},
                    const std::string& content_type = {}) {
    std::string raw = head + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
    if (!body.empty() || !content_type.empty()) {
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return raw + "\r\n" + body;
}

// In these raw strings \n is a backslash and an n, not a line feed: the console shows a body as an
// escaped byte literal, so the expectation must hold the escape itself.
const std::string root_body = R"(b'{"message":"running","result":"api"}\n')";
const std::string model_required_body = R"(b'{"message":"fail","result":"model_id required"}\n')";
const std::string not_found_line = "404 Not Found: No resource is served at this path.";

// The doubled backslashes give the same two-character \n as in the raw strings above. Title and
// description go in unchanged, so a caller passes them already escaped for HTML, as the &#39; in
// forged_line_feed_in_form_value shows.
std::string page_of(const std::string& title, const std::string& description) {
    return "b'<!DOCTYPE html>\\n<html lang=\"en\">\\n<head><meta charset=\"utf-8\"><title>" +
           title + "</title></head>\\n<body>\\n<h1>" + title + "</h1>\\n<p>" + description +
           "</p>\\n</body>\\n</html>\\n'";
}

// The second "a" comes after "b", so the expected {"a": ["1", "3"], "b": ["2"]} shows values
// grouped by name with their order kept. The boundary must equal the one in the content type of
// the case that sends this body.
std::string form_body() {
    return multipart_body({{"a", "1", {}}, {"b", "2", {}}, {"a", "3", {}}}, "XyZ");
}

// A full trace runs: start record, what the handler or the error path reports, elapsed time,
// answer body, end record. A decoded form is logged as fields, with data left at b''. The text
// case gives its length, 15, because its body holds a NUL that would otherwise cut it short; its
// expected literal is in double quotes because the body contains a single quote. In the forged
// cases a decoded line feed must show up as an escape, so that client text cannot begin a record
// of its own.
std::vector<TraceCase> trace_cases() {
    return {
        {"root",
         request("GET /"),
         200,
         {start_record("GET(/)"), "{elapsed}", root_body, "[{peer}] -> GET(/) - end"}},
        {"not_found",
         request("GET /nowhere"),
         404,
         {start_record("GET(/nowhere)"), not_found_line, "{elapsed}",
          page_of("404 Not Found", "No resource is served at this path."),
          "[{peer}] -> GET(/nowhere) - end"}},
        {"method_not_allowed",
         request("POST /", "x=1", "application/x-www-form-urlencoded"),
         405,
         {start_record("POST(/)", "b''", R"({"x": ["1"]})"),
          "405 Method Not Allowed: This path does not accept the request method.", "{elapsed}",
          page_of("405 Method Not Allowed", "This path does not accept the request method."),
          "[{peer}] -> POST(/) - end"}},
        {"options",
         request("OPTIONS /api/DET"),
         200,
         {start_record("OPTIONS(/api/DET)"), "{elapsed}", "b''",
          "[{peer}] -> OPTIONS(/api/DET) - end"}},
        {"head_logs_the_whole_body",
         request("HEAD /"),
         200,
         {start_record("HEAD(/)"), "{elapsed}", root_body, "[{peer}] -> HEAD(/) - end"}},
        {"text_body_with_every_escape_class",
         request("POST /api/CLS", std::string("a\tb\nc\rd\0\x1b\x7f\xff'\\\xc3\xa9", 15),
                 "text/plain"),
         200,
         {start_record("POST(/api/CLS)", R"(b"a\tb\nc\rd\x00\x1b\x7f\xff'\\\xc3\xa9")"),
          "model_id: None", "model_id is not set", "{elapsed}", model_required_body,
          "[{peer}] -> POST(/api/CLS) - end"}},
        {"json_body",
         request("POST /api/CLS", R"({"model_id": 3, "b": [1, "x\u0085"]})",
                 "Application/JSON; charset=utf-8"),
         200,
         {start_record("POST(/api/CLS)", R"(b'{"model_id": 3, "b": [1, "x\\u0085"]}')", "{}", "{}",
                       R"({"b":[1,"x\u0085"],"model_id":3})"),
          "model_id: None", "model_id is not set", "{elapsed}", model_required_body,
          "[{peer}] -> POST(/api/CLS) - end"}},
        {"json_null_and_suffix_type",
         request("GET /", "null", "application/problem+json"),
         200,
         {start_record("GET(/)", "b'null'"), "{elapsed}", root_body, "[{peer}] -> GET(/) - end"}},
        {"multipart_with_repeated_names",
         request("POST /api/CLS", form_body(), "multipart/form-data; boundary=XyZ"),
         200,
         {start_record("POST(/api/CLS)", "b''", R"({"a": ["1", "3"], "b": ["2"]})"),
          "model_id: None", "model_id is not set", "{elapsed}", model_required_body,
          "[{peer}] -> POST(/api/CLS) - end"}},
        {"undecodable_form_shows_no_body",
         request("POST /", "--nope", "multipart/form-data"),
         405,
         {start_record("POST(/)"),
          "405 Method Not Allowed: This path does not accept the request method.", "{elapsed}",
          page_of("405 Method Not Allowed", "This path does not accept the request method."),
          "[{peer}] -> POST(/) - end"}},
        {"query_string",
         request("GET /api/status?x=1&y=%1b%5B31m&x=2"),
         200,
         {start_record("GET(/api/status)", "b''", "{}", R"({"x": ["1", "2"], "y": ["\x1b[31m"]})"),
          "{elapsed}", R"(b'{"message":"im ok","result":"status"}\n')",
          "[{peer}] -> GET(/api/status) - end"}},
        {"forged_line_feed_in_path",
         request("GET /api/%0A%5B2026-01-01T00:00:00.000+00:00%5D%20x"),
         200,
         {start_record(R"(GET(/api/\n[2026-01-01T00:00:00.000+00:00] x))"), "{elapsed}",
          R"(b'{"message":"wrong request","result":"fail"}\n')",
          R"([{peer}] -> GET(/api/\n[2026-01-01T00:00:00.000+00:00] x) - end)"}},
        {"forged_line_feed_in_form_value",
         request("POST /api/DET", "model_id=3%0D%0A%5Bfake%5D+record&k%C2%9B=v",
                 "application/x-www-form-urlencoded"),
         400,
         {start_record("POST(/api/DET)", "b''",
                       R"({"model_id": ["3\r\n[fake] record"], "k\u009b": ["v"]})"),
          R"(model_id: 3\r\n[fake] record)",
          "400 Bad Request: The form has no file part named 'image'.", "{elapsed}",
          page_of("400 Bad Request", "The form has no file part named &#39;image&#39;."),
          "[{peer}] -> POST(/api/DET) - end"}},
        // The start record cannot be composed: the error path answers, and the completion
        // records still say how it ended and for whom.
        {"invalid_json",
         request("POST /api/CLS", "{broken", "application/json"),
         400,
         {"400 Bad Request: The request body is not valid JSON.", "{elapsed}",
          page_of("400 Bad Request", "The request body is not valid JSON."),
          "[{peer}] -> POST(/api/CLS) - end"}},
        {"json_type_without_body",
         request("GET /", "", "application/json"),
         400,
         {"400 Bad Request: The request body is not valid JSON.", "{elapsed}",
          page_of("400 Bad Request", "The request body is not valid JSON."),
          "[{peer}] -> GET(/) - end"}},
    };
}

// The cases share the suite's one server, so a case must not depend on what an earlier one left in
// it.
class Trace : public ServiceSuite, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(Trace, RecordsTheWholeExchangeInOrder) {
    const auto& c = GetParam();
    // Capturing starts before the request is sent, because the trace is compared from its very
    // first record.
    CapturedConsole console;
    Client client(port());
    client.send(c.request);
    // An answer to HEAD has no body even if its headers announce a length, so the reader has to be
    // told.
    bool head = c.request.starts_with("HEAD");
    EXPECT_EQ(client.read(head).status, c.status);
    // Nothing more may follow: whatever the exchange leaves is written before the server closes
    // the connection, so a second exchange made after that closes the trace.
    EXPECT_TRUE(client.closed_by_server(60000));
    Client next(port());
    next.send(request("GET /api/status"));
    EXPECT_EQ(next.read().status, 200u);
    // The second client's own address and port tell this end record from that of the query_string
    // case, which asks for the same path. Its line feed is included because whole records, not
    // bare messages, are searched below.
    const std::string closing = "[" + next.peer() + "] -> GET(/api/status) - end\n";
    ASSERT_TRUE(console.wait_until([&closing](const std::vector<std::string>& records) {
        return std::any_of(records.begin(), records.end(), [&closing](const std::string& record) {
            return record.ends_with(closing);
        });
    }));

    auto messages = console.messages();
    // The closing request adds four messages: start, elapsed time, body and end. For "root" that
    // makes 4 + 4 = 8. A wrong count stops the test here, before the loop indexes past the end.
    ASSERT_EQ(messages.size(), c.trace.size() + 4) << ::testing::PrintToString(messages);
    static const std::regex elapsed(R"(Completed in -?\d+\.\d{3} secs)");
    for (std::size_t i = 0; i < c.trace.size(); ++i) {
        if (c.trace[i] == "{elapsed}") {
            EXPECT_TRUE(std::regex_match(messages[i], elapsed)) << messages[i];
        } else {
            // The table is built before any client connects, so the peer's port can only be filled
            // in now.
            EXPECT_EQ(messages[i], replace_all(c.trace[i], "{peer}", client.peer()))
                << "record " << i;
        }
    }
    // [^]* matches any character including line feeds, which a dot would not, and start records
    // span several lines. The pattern must cover the whole record, from the line feed before the
    // timestamp to the one at the end.
    static const std::regex frame(
        R"(\n\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\+00:00\] [^]*\n)");
    for (const auto& record : console.records()) EXPECT_TRUE(std::regex_match(record, frame));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, Trace, ::testing::ValuesIn(trace_cases()),
                         [](const ::testing::TestParamInfo<TraceCase>& param_info) {
                             // Replaces the default numeric suffix, so a failing case is reported
                             // by its name.
                             return std::string(param_info.param.name);
                         });

// Sixteen clients send twenty requests each, 320 in all, and each leaves four records, which makes
// 1280. The unique path in every request lets a start be matched with its end, whatever the order
// in which the threads' records are interleaved.
TEST(TraceConcurrency, RecordsOfConcurrentRequestsStayWholeAndPaired) {
    auto server = serve_service();
    CapturedConsole console;
    constexpr int clients = 16, per_client = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        // `t` is copied because the loop changes it while the threads run; everything else is
        // shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            Client client(server->port());
            for (int i = 0; i < per_client; ++i) {
                client.send("GET /api/c" + std::to_string(t) + "-" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: t\r\n\r\n");
                // Reading each answer before sending again keeps one request in flight per
                // connection, so the concurrency comes from the sixteen connections.
                client.read();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(console.wait_for(clients * per_client * 4));

    // Multisets keep duplicates, so a path logged twice stays visible in the counts below.
    std::multiset<std::string> starts, ends;
    // The patterns must match a message from end to end, so one with a piece of another record
    // mixed in fits none of them and fails in the last branch. The captured group is the path used
    // for pairing.
    static const std::regex start(
        R"(\[127\.0\.0\.1:\d+\] -> GET\((/api/c\d+-\d+)\) - start\ndata: b''\nform: \{\}\nvalues: query=\{\} form=\{\}\njson: None)");
    static const std::regex end(R"(\[127\.0\.0\.1:\d+\] -> GET\((/api/c\d+-\d+)\) - end)");
    static const std::regex completed(R"(Completed in \d+\.\d{3} secs)");
    static const std::string body = R"(b'{"message":"wrong request","result":"fail"}\n')";
    auto messages = console.messages();
    ASSERT_EQ(messages.size(), std::size_t{clients * per_client * 4});
    for (const auto& message : messages) {
        std::smatch match;
        if (std::regex_match(message, match, start)) {
            starts.insert(match[1]);
        } else if (std::regex_match(message, match, end)) {
            ends.insert(match[1]);
        } else {
            EXPECT_TRUE(std::regex_match(message, completed) || message == body) << message;
        }
    }
    EXPECT_EQ(starts.size(), std::size_t{clients * per_client});
    // Dropping duplicates must not shrink the set: with 320 starts, this proves that no path was
    // logged twice, and the comparison after it gives each start exactly one end.
    EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), starts.size());
    EXPECT_EQ(starts, ends);
}

// An I/O thread holds its records back during a turn, but never past an answer: a client that
// has its answer finds what its exchange wrote already there. The second request, pipelined
// behind the first, keeps the thread in the same turn until the client has looked.
TEST(TraceOrder, AnExchangesRecordsAreWrittenBeforeItsAnswerLeaves) {
    std::promise<void> looked;
    std::shared_future<void> client_looked = looked.get_future().share();
    web::Application app;
    app.add_route("GET", "/note", [](web::Request&, const web::Params&) {
        VondoMessage("noted");
        return text_answer("");
    });
    // The handler holds its own copy of the shared future, which, unlike a plain future, can be
    // copied and waited on more than once.
    app.add_route("GET", "/wait", [client_looked](web::Request&, const web::Params&) {
        client_looked.wait();
        return text_answer("");
    });
    // Declared before `release` and therefore destroyed after it, as locals go in reverse order:
    // the waiting handler is let go before the server is torn down.
    LiveServer server(app, web::ServerLimits{}, 1, 1);
    CapturedConsole console;
    // Released however the test leaves, a failed read included: the server cannot stop while
    // its handler still waits.
    struct Release {
        std::promise<void>& looked;
        bool done = false;
        void now() {
            // A second set_value on the same promise throws, and from the destructor that would
            // end the program. The flag makes the destructor's call do nothing once the test has
            // released the handler itself.
            if (!std::exchange(done, true)) looked.set_value();
        }
        ~Release() { now(); }
    } release{looked};
    Client client(server.port());
    // Both requests go out in one send, so the second can already be waiting when the first is
    // handled.
    client.send("GET /note HTTP/1.1\r\nHost: t\r\n\r\nGET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read().status, 200u);
    // The copy must be taken before the release. Once the second handler returns, the turn can
    // finish and write out held-back records, and finding "noted" would then prove nothing about
    // the order.
    const auto messages = console.messages();
    release.now();
    EXPECT_EQ(client.read().status, 200u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "noted"), 1);
}

}  // namespace
