/*
 * Checks how a router picks a route from a method and an already decoded path. A small router with
 * fixed paths and one parameter is built anew for each table case, asked for a route, and its
 * variant result is flattened into a short text that is compared with the expected one. Handlers
 * are registered but not run, so only the matching is tested. A last test covers a pattern that is
 * refused on registration.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

namespace {

web::Router service_like_router() {
    web::Router router;
    auto noop = [](web::Request&, const web::Params&) { return web::Response{}; };
    router.add({"GET", "/", noop});
    router.add({"GET", "/api/<m_method>", noop});
    router.add({"POST", "/api/<m_method>", noop});
    router.add({"GET", "/metrics", noop});  // a path of its own, beside no parameter
    return router;
}

struct RouteCase {
    const char* method;
    const char* path;
    const char* expected;  // "match:<METHOD>:<m_method>", "404", "405:<allow>", "options:<allow>"
};

// GoogleTest finds this overload by argument lookup and uses it to print a case's parameter.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.method << " " << c.path; }

// The order of the checks is free, as a variant holds one alternative. The final std::get throws
// if a new alternative is added without a branch here, so the test fails instead of reporting a
// wrong 405.
std::string describe(const web::RouteResult& result) {
    if (auto* match = std::get_if<web::RouteMatch>(&result)) {
        // This is the method of the route, not of the request: HEAD on / gives "match:GET:", which
        // shows that the GET route answered.
        std::string text = "match:" + match->route->method + ":";
        for (const auto& [name, value] : match->params) text += name + "=" + value;
        return text;
    }
    if (std::holds_alternative<web::RouteNotFound>(result)) return "404";
    if (auto* options = std::get_if<web::RouteOptions>(&result)) return "options:" + options->allow;
    return "405:" + std::get<web::RouteMethodNotAllowed>(result).allow;
}

class RouterCases : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterCases, RoutesByMethodAndDecodedPath) {
    const auto& c = GetParam();
    // The temporary router lives until the end of this expression, so describe can follow
    // match->route even if it points into the router.
    EXPECT_EQ(describe(service_like_router().route(c.method, c.path)), c.expected)
        << c.method << " " << c.path;
}

// A parameter takes exactly one non-empty segment, so /api/ and /api/a/b are 404. An unknown path
// is 404 whatever the method, OPTIONS included; 405 needs a known path. Methods are
// case-sensitive, hence 405 for get. The allow list is sorted and adds HEAD and OPTIONS, which
// were not registered.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterCases,
    ::testing::Values(
        RouteCase{"GET", "/", "match:GET:"}, RouteCase{"HEAD", "/", "match:GET:"},
        RouteCase{"GET", "/api/status", "match:GET:m_method=status"},
        RouteCase{"POST", "/api/DET", "match:POST:m_method=DET"},
        RouteCase{"HEAD", "/api/CLS", "match:GET:m_method=CLS"},
        RouteCase{"GET", "/api/a b%", "match:GET:m_method=a b%"}, RouteCase{"GET", "/api", "404"},
        RouteCase{"GET", "/api/", "404"}, RouteCase{"GET", "/api/status/", "404"},
        RouteCase{"GET", "/api/a/b", "404"}, RouteCase{"GET", "/api//status", "404"},
        RouteCase{"GET", "//", "404"}, RouteCase{"GET", "", "404"}, RouteCase{"GET", "*", "404"},
        RouteCase{"GET", "/API/status", "404"}, RouteCase{"DELETE", "/nowhere", "404"},
        RouteCase{"OPTIONS", "/nowhere", "404"}, RouteCase{"POST", "/", "405:GET, HEAD, OPTIONS"},
        RouteCase{"PUT", "/api/status", "405:GET, HEAD, OPTIONS, POST"},
        RouteCase{"get", "/", "405:GET, HEAD, OPTIONS"},
        RouteCase{"OPTIONS", "/", "options:GET, HEAD, OPTIONS"},
        RouteCase{"OPTIONS", "/api/DET", "options:GET, HEAD, OPTIONS, POST"},
        RouteCase{"GET", "/metrics", "match:GET:"}, RouteCase{"GET", "/metrics/", "404"},
        RouteCase{"GET", "/Metrics", "404"}, RouteCase{"GET", "//metrics", "404"},
        RouteCase{"POST", "/metrics", "405:GET, HEAD, OPTIONS"}));

TEST(Router, RejectsPatternsWithoutLeadingSlash) {
    web::Router router;
    // The empty handler does not matter: the exception has to come from add itself, before any
    // routing.
    EXPECT_THROW(router.add({"GET", "api", {}}), std::invalid_argument);
}

}  // namespace
