// The service's routes over a real socket: the health answers byte for byte, HEAD, OPTIONS and
// the routing errors with their standard pages.

#include <gtest/gtest.h>

#include "api/inference.hpp"
#include "api/result_record.hpp"
#include "support/service_suite.hpp"

namespace {
using namespace testing_support;

class ServiceRoutes : public ServiceSuite {
protected:
    CapturedConsole console_;  // keeps the trace off the test's output
};

// The target goes into the request line as written, escapes and absolute form included; the body
// is compared to its last byte, the line feed.
struct BodyCase {
    const char* target;
    const char* body;
};

// The path is matched without its query and after decoding: %61 is "a", so /api/st%61tus reaches
// the status answer. Case counts, so /api/Status does not. An unknown name directly under /api/
// still gets status 200, and only the record's "fail" tells it from a success.
TEST_F(ServiceRoutes, HealthAnswersAreExactResultRecords) {
    const BodyCase cases[] = {
        {"/", "{\"message\":\"running\",\"result\":\"api\"}\n"},
        {"/api/status", "{\"message\":\"im ok\",\"result\":\"status\"}\n"},
        {"/api/status?verbose=1", "{\"message\":\"im ok\",\"result\":\"status\"}\n"},
        {"/api/st%61tus", "{\"message\":\"im ok\",\"result\":\"status\"}\n"},
        {"/api/Status", "{\"message\":\"wrong request\",\"result\":\"fail\"}\n"},
        {"/api/CLS", "{\"message\":\"wrong request\",\"result\":\"fail\"}\n"},
        {"http://example/api/status", "{\"message\":\"im ok\",\"result\":\"status\"}\n"},
    };
    for (const auto& c : cases) {
        Answer answer = fetch(port(), get_request(c.target));
        EXPECT_EQ(answer.status, 200u) << c.target;
        EXPECT_EQ(answer.reason, "OK") << c.target;
        EXPECT_EQ(answer.header("content-type"), "application/json") << c.target;
        EXPECT_EQ(answer.header("server"), "Brelvo Vision HTTP Server");
        EXPECT_FALSE(answer.has_header("transfer-encoding"));
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
    }
}

TEST_F(ServiceRoutes, HeadAnswersWithGetHeadersAndNoBody) {
    Client client(port());
    // Both requests go out on one connection, so the GET's answer follows directly on the HEAD's.
    client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reader must be told this answers a HEAD: the headers announce 37 bytes that never come,
    // and it would otherwise take them from the next answer.
    Answer head = client.read(/*head=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "application/json");
    // The length of the body a GET would get: 36 characters of JSON and the line feed.
    EXPECT_EQ(head.header("content-length"), "37");
    EXPECT_TRUE(head.body.empty());
    // Had the body been sent after all, it would stand in front of the next answer.
    EXPECT_EQ(client.read().body, "{\"message\":\"running\",\"result\":\"api\"}\n");
}

TEST_F(ServiceRoutes, OptionsNamesTheMethodsOfThePath) {
    Answer root = fetch(port(), get_request("/", "OPTIONS"));
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.header("allow"), "GET, HEAD, OPTIONS");
    EXPECT_TRUE(root.body.empty());
    Answer api = fetch(port(), get_request("/api/DET", "OPTIONS"));
    EXPECT_EQ(api.header("allow"), "GET, HEAD, OPTIONS, POST");
    EXPECT_TRUE(api.body.empty());
    // A path without a route is a 404 for OPTIONS too, not an empty list of methods.
    EXPECT_EQ(fetch(port(), get_request("/nowhere", "OPTIONS")).status, 404u);
}

struct ErrorCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* reason;
    const char* allow;  // "" when no Allow header is expected
};

// A path that no route matches gives 404 whatever the method, as DELETE /nowhere shows. A known
// path asked with a method it lacks gives 405 and lists the methods it has. The escaped slash in
// /api/a%2Fb fares no better than the plain one in /api/a/b.
TEST_F(ServiceRoutes, RoutingErrorsGetTheStandardPage) {
    const ErrorCase cases[] = {
        {"GET", "/api/", 404, "NOT FOUND", ""},
        {"GET", "/api/status/", 404, "NOT FOUND", ""},
        {"GET", "/api/a/b", 404, "NOT FOUND", ""},
        {"GET", "/api/a%2Fb", 404, "NOT FOUND", ""},
        {"DELETE", "/nowhere", 404, "NOT FOUND", ""},
        {"POST", "/", 405, "METHOD NOT ALLOWED", "GET, HEAD, OPTIONS"},
        {"PUT", "/api/status", 405, "METHOD NOT ALLOWED", "GET, HEAD, OPTIONS, POST"},
        {"DELETE", "/", 405, "METHOD NOT ALLOWED", "GET, HEAD, OPTIONS"},
    };
    for (const auto& c : cases) {
        Answer answer = fetch(port(), get_request(c.target, c.method));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(answer.header("allow"), c.allow);
        EXPECT_NE(answer.body.find(std::to_string(c.status)), std::string::npos);
        // Nothing of the request is echoed into the page.
        if (std::string_view(c.target).size() > 1) {
            // The target "/" is left out, as the closing tags of an HTML page contain a slash
            // anyway.
            EXPECT_EQ(answer.body.find(c.target), std::string::npos) << answer.body;
        }
    }
}

TEST(ResultRecordEncoding, SortsMembersAtEveryDepthCompactlyInAscii) {
    api::ResultRecord record = {{"zeta", 1},
                                {"Alpha", {{"b", 2.5}, {"a", nullptr}}},
                                {"list", {3, -4, 1.0}},
                                {"text", "caf\xc3\xa9"}};
    EXPECT_EQ(api::encode(record),
              "{\"Alpha\":{\"a\":null,\"b\":2.5},\"list\":[3,-4,1.0],\"text\":\"caf\\u00e9\","
              "\"zeta\":1}\n");
}

// Compares finished text, not parsed JSON, so a change in member order, spacing or the final line
// feed fails as well.
TEST(ResultRecordEncoding, InferenceRecordsAreExact) {
    EXPECT_EQ(api::model_required_record().body(), bodies::model_required);
    EXPECT_EQ(api::classification_record().body(), bodies::classification);
    EXPECT_EQ(api::no_method_record().body(), bodies::no_method);
    EXPECT_EQ(api::detection_record().body(), bodies::detection);
}

}  // namespace
