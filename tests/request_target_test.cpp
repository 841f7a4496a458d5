// Reading the request target into the decoded path and query arguments.

#include <gtest/gtest.h>

#include <optional>

#include "web/request.hpp"

namespace {

struct TargetCase {
    const char* target;
    std::optional<std::string> path;  // nullopt: the target is refused
    web::Pairs query;
};

TEST(RequestTarget, IsDecodedIntoPathAndQuery) {
    const TargetCase cases[] = {
        {"/api/status", "/api/status", {}},
        {"//twice//", "//twice//", {}},
        {"/a+b", "/a+b", {}},  // a plus is a blank only in the query
        {"/api/st%61tus", "/api/status", {}},
        {"/a%20b%2Fc", "/a b/c", {}},
        {"/x?a=1&b=2&a=3", "/x", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"/x?q=a+b%21&flag", "/x", {{"q", "a b!"}, {"flag", ""}}},
        {"/x?", "/x", {}},
        {"/x?a=1&&=2", "/x", {{"a", "1"}, {"", "2"}}},
        // Characters URIs do not allow are taken as if they had been encoded.
        {"/p|[x]", "/p|[x]", {}},
        {"/caf\xc3\xa9?n=\xc3\xa9", "/caf\xc3\xa9", {{"n", "\xc3\xa9"}}},
        {"http://host:1/api/status?x=1", "/api/status", {{"x", "1"}}},
        {"http://host", "/", {}},
        {"*", "*", {}},
        // A URI that names no host has no path to route.
        {"mailto:someone", std::nullopt, {}},
        {"a:b:/c", std::nullopt, {}},
        {"http://h:\x10" "1/x", std::nullopt, {}},
        {"/api/%zz", std::nullopt, {}},
        {"/api/%4", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        web::Request request;
        request.query = {{"stale", "1"}};
        bool parsed = web::parse_target(c.target, request);
        ASSERT_EQ(parsed, c.path.has_value());
        if (!parsed) continue;
        EXPECT_EQ(request.path, *c.path);
        EXPECT_EQ(request.query, c.query);
    }
}

}  // namespace
