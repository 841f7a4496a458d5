// Where a handler runs, over real sockets: a worker-pool route answers a small request on the
// connection's own thread when its in-place test says so, and on the pool otherwise.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/live_server.hpp"
#include "support/test_routes.hpp"
#include "web/in_place.hpp"

namespace {
using namespace testing_support;

constexpr std::size_t in_place_limit = 64;

web::Response where_it_ran(web::Request&, const web::Params&) {
    return text_answer(web::handling_in_place() ? "in place" : "pool");
}

web::Application dispatch_app() {
    web::Application app;
    // In place for bodies that call themselves cheap; a test that throws is no verdict.
    app.add_route("POST", "/tested", where_it_ran, web::Dispatch::worker_pool,
                  [](const web::Request& request) {
                      if (request.body == "throw") throw std::runtime_error("cannot judge");
                      return request.body.starts_with("cheap");
                  });
    app.add_route("POST", "/pool", where_it_ran, web::Dispatch::worker_pool);
    app.add_route("POST", "/here", where_it_ran);
    return app;
}

struct DispatchCase {
    const char* name;
    const char* path;
    std::string body;
    const char* ran;
};

TEST(InPlaceDispatch, SmallRequestsTheirRouteFindsCheapRunInPlace) {
    web::ServerLimits limits;
    limits.in_place_body_bytes = in_place_limit;
    const web::Application app = dispatch_app();
    LiveServer server(app, limits);
    const std::string large_cheap = "cheap" + std::string(in_place_limit, 'x');
    const DispatchCase cases[] = {
        {"cheap", "/tested", "cheap", "in place"},
        {"cheap at the limit", "/tested", "cheap" + std::string(in_place_limit - 5, 'x'),
         "in place"},
        {"dear", "/tested", "dear", "pool"},
        {"cheap but over the limit", "/tested", large_cheap, "pool"},
        {"test throws", "/tested", "throw", "pool"},
        {"pool route without a test", "/pool", "cheap", "pool"},
        {"in-place route", "/here", "cheap", "in place"},
        {"in-place route over the limit", "/here", large_cheap, "pool"},
    };
    for (const auto& c : cases) {
        const Answer answer = fetch(server.port(), post_request(c.path, "text/plain", c.body));
        EXPECT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.body, c.ran) << c.name;
    }
}

// Nothing outside a request handled in place counts as handled in place, and scopes nest.
TEST(InPlaceDispatch, ScopeMarksOnlyItsOwnThreadForItsLifetime) {
    EXPECT_FALSE(web::handling_in_place());
    {
        const web::InPlaceScope outer;
        EXPECT_TRUE(web::handling_in_place());
        {
            const web::InPlaceScope inner;
            EXPECT_TRUE(web::handling_in_place());
        }
        EXPECT_TRUE(web::handling_in_place());
        bool elsewhere = true;
        std::thread([&elsewhere] { elsewhere = web::handling_in_place(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(web::handling_in_place());
}

}  // namespace
