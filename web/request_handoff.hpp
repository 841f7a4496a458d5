#pragma once
// A whole request handed to the application: made from what the parser read, routed once,
// and handled where its route and size say: on the connection's own thread when that costs
// little, otherwise on the worker pool, whose answer comes back to the connection's thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "web/application.hpp"
#include "web/body_budget.hpp"
#include "web/connection_registry.hpp"
#include "web/connection_types.hpp"
#include "web/event_loop.hpp"
#include "web/metrics.hpp"
#include "web/peer_address.hpp"
#include "web/response_head.hpp"
#include "web/server_options.hpp"
#include "web/worker_pool.hpp"

namespace web::detail {

// What a connection uses of the server that accepted it.
struct SessionContext {
    const Application& app;
    const ServerOptions& options;
    BodyBudget& body_budget;
    WorkerPool& workers;
    ConnectionRegistry& connections;
};

// What the answer needs to know of its request once the request itself is handed on.
struct Exchange {
    AnswerTo request;
    // For the metrics: the request's labels and when its header block was complete.
    std::size_t route = Metrics::refused_slot;
    std::size_t method = 0;
    std::chrono::steady_clock::time_point started{};
    // The request was read whole (it was not refused part-way): when it asked to close the
    // connection, the client has nothing more to send.
    bool read_whole = false;
};

// The request of `message`, whose target `request` holds parsed already: its method, headers
// (names lower-cased, values as sent, in order), body and peer.
void take_message(RequestMessage&& message, const PeerAddress& peer, Request& request);

// Where a request's handler runs, and what the pool is told of its length there.
struct Handling {
    bool in_place = false;
    JobLength length = JobLength::any;
};
Handling handling_of(const SessionContext& context, const RouteResult& route,
                     const Request& request);

// The largest body (its capacity) that comes back from the pool with its request's answer.
inline constexpr std::size_t returned_body_bytes = 64 * 1024;

// A pool's answer on its way back to the loop: made before the handler runs, so that once the
// handler is done nothing is left that could fail. A request with a small body, and the body's
// lease, come back with it and go before the answer does: freed on the connection's thread,
// which allocated them, the request's blocks go to that thread's heap caches for its next
// request, instead of to the worker's caches and then the heap's lock. A larger body is freed
// at once on the worker: no cache keeps blocks of its size, and holding it until the answer
// reaches the loop would only raise the heap's peak under large uploads.
template <class Back>
class PoolAnswer final : public EventLoop::Reply {
public:
    explicit PoolAnswer(Back back) : back_(std::move(back)) {}
    void deliver() noexcept override {
        request = Request();
        lease.release();
        back_(std::move(response));
    }
    Response response;
    Request request;
    BodyLease lease;

private:
    Back back_;
};

// Handles `request` on the worker pool. `back(Response)`, which must not throw, then runs on
// `home`'s thread, which keeps running until it has; `lease` goes with the request, before the
// answer (see PoolAnswer).
template <class Back>
void hand_to_pool(const SessionContext& context, EventLoop& home, Request request,
                  RouteResult route, BodyLease lease, JobLength length, Back back) {
    Metrics* metrics = context.app.metrics();
    auto answer = std::make_unique<PoolAnswer<Back>>(std::move(back));
    if (metrics) metrics->job_queued();
    home.keep();
    context.workers.submit(
        [&context, &home, metrics, request = std::move(request), route = std::move(route),
         lease = std::move(lease), answer = std::move(answer)]() mutable {
            if (metrics) metrics->job_started();
            answer->response = context.app.handle(request, std::move(route));
            if (request.body.capacity() < returned_body_bytes) {
                answer->request = std::move(request);
                answer->lease = std::move(lease);
            } else {
                request = Request();
                lease.release();
            }
            home.post(std::move(answer));
            home.done();
            if (metrics) metrics->job_finished();
        },
        length);
}

}  // namespace web::detail
