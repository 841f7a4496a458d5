// Where a handler runs, over real sockets: a worker-pool route answers a small request on the
// connection's own thread when its in-place test says so and the pool would only queue it, and
// on the pool otherwise.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/live_server.hpp"
#include "support/test_routes.hpp"
#include "web/worker_pool.hpp"

namespace {
using namespace testing_support;

constexpr std::size_t in_place_limit = 64;

web::Response where_it_ran(web::Request& request, const web::Params&) {
    return text_answer(request.in_place ? "in place" : "pool");
}

// Holds the one worker of the pool until released.
struct Hold {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

web::ServerLimits dispatch_limits() {
    web::ServerLimits limits;
    limits.in_place_body_bytes = in_place_limit;
    return limits;
}

web::Application dispatch_app(Hold& hold) {
    web::Application app;
    // In place for bodies that call themselves cheap; a test that throws is no verdict.
    app.add_route("POST", "/tested", where_it_ran, web::Dispatch::worker_pool,
                  [](const web::Request& request) {
                      if (request.body == "throw") throw std::runtime_error("cannot judge");
                      return request.body.starts_with("cheap");
                  });
    app.add_route("POST", "/pool", where_it_ran, web::Dispatch::worker_pool);
    app.add_route("POST", "/here", where_it_ran);
    app.add_route(
        "POST", "/hold",
        [&hold](web::Request&, const web::Params&) {
            hold.entered.set_value();
            hold.released.wait();
            return text_answer("held");
        },
        web::Dispatch::worker_pool);
    return app;
}

struct DispatchCase {
    const char* name;
    const char* path;
    std::string body;
    const char* ran_when_idle;  // a worker is free
    const char* ran_when_busy;  // every worker is busy
};

// A request its route finds cheap runs in place only while every worker is busy with a job of
// any length: an idle one gives it a core of its own for the price of the hop.
TEST(InPlaceDispatch, SmallRequestsTheirRouteFindsCheapRunInPlaceWhileTheWorkersAreBusy) {
    Hold hold;
    const web::Application app = dispatch_app(hold);
    LiveServer server(app, dispatch_limits(), 2, 1);
    const std::string large_cheap = "cheap" + std::string(in_place_limit, 'x');
    const DispatchCase cases[] = {
        {"cheap", "/tested", "cheap", "pool", "in place"},
        {"cheap at the limit", "/tested", "cheap" + std::string(in_place_limit - 5, 'x'), "pool",
         "in place"},
        {"dear", "/tested", "dear", "pool", "pool"},
        {"cheap but over the limit", "/tested", large_cheap, "pool", "pool"},
        {"test throws", "/tested", "throw", "pool", "pool"},
        {"pool route without a test", "/pool", "cheap", "pool", "pool"},
        {"in-place route", "/here", "cheap", "in place", "in place"},
        {"in-place route over the limit", "/here", large_cheap, "pool", "pool"},
    };
    for (const auto& c : cases) {
        const Answer answer = fetch(server.port(), post_request(c.path, "text/plain", c.body));
        EXPECT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.body, c.ran_when_idle) << c.name << ", a worker idle";
    }

    Client holder(server.port());
    holder.send(post_request("/hold", "text/plain", ""));
    hold.entered.get_future().wait();
    // Those for the pool wait behind the held worker: they are read once it is let go.
    std::vector<std::pair<const DispatchCase*, std::unique_ptr<Client>>> queued;
    for (const auto& c : cases) {
        auto client = std::make_unique<Client>(server.port());
        client->send(post_request(c.path, "text/plain", c.body));
        if (std::string_view(c.ran_when_busy) == "pool") {
            queued.emplace_back(&c, std::move(client));
            continue;
        }
        EXPECT_EQ(client->read().body, c.ran_when_busy) << c.name << ", every worker busy";
    }
    hold.release.set_value();
    EXPECT_EQ(holder.read().body, "held");
    for (auto& [c, client] : queued) {
        EXPECT_EQ(client->read().body, c->ran_when_busy) << c->name << ", every worker busy";
    }
}

// Counts the in-place tests run, so that a test knows a request was placed before it sends the
// next. With one I/O thread, a request is handed on before the next one is tested.
class Judged {
public:
    void count() {
        const std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void wait_for(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// While the pool holds only short jobs (requests whose in-place test passed), cheap requests
// queue behind them, up to the backlog each thread may have; the one after that runs in place.
TEST(InPlaceDispatch, CheapRequestsQueueBehindShortJobsUpToTheBacklog) {
    Hold hold;
    Judged judged;
    web::Application app;
    app.add_route(
        "POST", "/short",
        [&hold](web::Request& request, const web::Params& params) {
            if (request.body != "hold") return where_it_ran(request, params);
            hold.entered.set_value();
            hold.released.wait();
            return text_answer("held");
        },
        web::Dispatch::worker_pool,
        [&judged](const web::Request&) {
            judged.count();
            return true;
        });
    constexpr unsigned workers = 1;
    LiveServer server(app, dispatch_limits(), 1, workers);

    Client holder(server.port());
    holder.send(post_request("/short", "text/plain", "hold"));
    hold.entered.get_future().wait();
    int sent = 1;
    std::vector<std::unique_ptr<Client>> queued;
    for (std::size_t i = 0; i < workers * web::detail::WorkerPool::short_backlog; ++i) {
        queued.push_back(std::make_unique<Client>(server.port()));
        queued.back()->send(post_request("/short", "text/plain", "cheap"));
        judged.wait_for(++sent);
    }
    Client beyond(server.port());
    beyond.send(post_request("/short", "text/plain", "cheap"));
    EXPECT_EQ(beyond.read().body, "in place");

    hold.release.set_value();
    EXPECT_EQ(holder.read().body, "held");
    for (auto& client : queued) EXPECT_EQ(client->read().body, "pool");
}

}  // namespace
