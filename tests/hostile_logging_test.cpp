// Hostile inputs to the trace: bodies and fields sized so that work quadratic in their size, or
// memory many times their size, would show (a quadratic grouping or parse would run for hours,
// far beyond the test's time-out, where a linear one takes well under a second).

#include <gtest/gtest.h>

#include <string>

#include "support/service_suite.hpp"
#include "tracing/log_notation.hpp"

namespace {
using namespace testing_support;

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
        {repeated("[", "{}", 1'600'000, "]"), repeated("[", "{}", 1'600'000, "]")},
        {repeated("[", R"({"b":0, "a":1})", 400'000, "]"),
         repeated("[", R"({"a":1,"b":0})", 400'000, "]")},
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
