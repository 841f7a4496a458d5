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
