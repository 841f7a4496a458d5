#pragma once
// The application object: routes, the hooks run around every request, and the one error
// handler through which every HTTP error is answered. Made and filled once at load; only read
// while requests are served, from any number of threads.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "web/error_page.hpp"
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
    // Told of every unexpected failure (anything thrown that is not an HttpError) before it is
    // answered 500: the request it broke, and the failure as text, "type: what" and a line
    // "  caused by: type: what" for each failure nested in it, every line ending in a line feed.
    using FailureReporter = std::function<void(const Request&, std::string_view failure)>;

    void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
    void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
    void on_http_error(ErrorHandler handler) { error_handler_ = std::move(handler); }
    // Nothing is reported unless a reporter is set.
    void on_unexpected_failure(FailureReporter reporter) {
        failure_reporter_ = std::move(reporter);
    }
    // How error answers, the application's and the listener's own refusals alike, spell their
    // status line's reason phrase; the standard phrase unless set.
    void style_error_reasons(ReasonStyle style) { reason_style_ = std::move(style); }
    void add_route(std::string method, std::string pattern, Handler handler,
                   Dispatch dispatch = Dispatch::in_place, InPlaceTest in_place_when = {});
    // Counts every request and connection into `metrics`, and answers GET `path` with their
    // exposition: a route like any other, so it passes the hooks like any other.
    void serve_metrics(std::string path, std::shared_ptr<Metrics> metrics);
    // Where the listener counts; null when nothing is counted.
    Metrics* metrics() const { return metrics_.get(); }

    // The request's route, found once: the session reads from it where the handler runs, and
    // hands it on to handle().
    RouteResult find_route(const Request& request) const;
    // Where the handler of a request whose body is small may run: in place as its route says
    // (and for answers without a handler), on the pool, or either way when its worker-pool
    // route's in-place test finds it cheap. The session then hands it to the pool while the
    // pool takes a short job at once or soon, and runs it in place otherwise: with every worker
    // busy and jobs waiting, the hop would only queue it.
    static Placement placement_of(const RouteResult& route, const Request& request) noexcept;

    // The standard answer of `error`, in this application's style.
    Response error_answer(const HttpError& error) const;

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
    FailureReporter failure_reporter_;
    ReasonStyle reason_style_;
    std::shared_ptr<Metrics> metrics_;
};

}  // namespace web
