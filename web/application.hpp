#pragma once
// The application object: routes, the hooks run around every request, and the one error
// handler through which every HTTP error is answered. Made and filled once at load; only read
// while requests are served, from any number of threads.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "web/http_error.hpp"
#include "web/metrics.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/router.hpp"

namespace web {

class Application {
public:
    using BeforeHook = std::function<void(Request&)>;
    using AfterHook = std::function<Response(Request&, Response)>;
    // Sees every HTTP error; returns the error whose standard answer goes out.
    using ErrorHandler = std::function<HttpError(Request&, const HttpError&)>;
    // Where the trace of an unexpected failure goes (standard error unless replaced).
    using FailureSink = std::function<void(std::string_view trace)>;

    Application();

    void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
    void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
    void on_http_error(ErrorHandler handler) { error_handler_ = std::move(handler); }
    void on_unexpected_failure(FailureSink sink) { failure_sink_ = std::move(sink); }
    void add_route(std::string method, std::string pattern, Handler handler,
                   Dispatch dispatch = Dispatch::in_place);
    // Counts every request and connection into `metrics`, and answers GET `path` with their
    // exposition: a route like any other, so it passes the hooks like any other.
    void serve_metrics(std::string path, std::shared_ptr<Metrics> metrics);
    // Where the listener counts; null when nothing is counted.
    Metrics* metrics() const { return metrics_.get(); }

    // The request's route, found once: the session reads from it where the handler runs, and
    // hands it on to handle().
    RouteResult find_route(const Request& request) const;
    // Where the route's handler runs; in place for answers without a handler.
    static Dispatch dispatch_of(const RouteResult& route);

    // before hooks -> route handler | automatic OPTIONS | error path -> after hooks.
    // Never throws: whatever fails along the way ends in an answer.
    Response handle(Request& request, RouteResult route) const noexcept;

private:
    static Response dispatch(Request& request, RouteResult& route);
    Response answer_failure(Request& request, std::exception_ptr failure) const noexcept;

    Router router_;
    std::vector<BeforeHook> before_;
    std::vector<AfterHook> after_;
    ErrorHandler error_handler_;
    FailureSink failure_sink_;
    std::shared_ptr<Metrics> metrics_;
};

}  // namespace web
