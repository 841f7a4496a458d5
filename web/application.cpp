#include "web/application.hpp"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace web {
namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The failure's type and text, and those of every failure nested inside it.
void append_failure(std::string& trace, const std::exception& failure, int depth) {
    if (depth > 0) trace += "  caused by: ";
    trace += type_name(typeid(failure));
    trace += ": ";
    trace += failure.what();
    trace += '\n';
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& inner) {
        if (depth < 8) append_failure(trace, inner, depth + 1);
    } catch (...) {
        trace += "  caused by: a failure that is not a std::exception\n";
    }
}

}  // namespace

void Application::add_route(std::string method, std::string pattern, Handler handler,
                            Dispatch dispatch, InPlaceTest in_place_when) {
    router_.add(Route{std::move(method), std::move(pattern), std::move(handler), dispatch,
                      std::move(in_place_when)});
    if (metrics_) metrics_->name_routes(router_.patterns());
}

void Application::serve_metrics(std::string path, std::shared_ptr<Metrics> metrics) {
    metrics_ = std::move(metrics);
    const Metrics* counted = metrics_.get();
    add_route("GET", std::move(path), [counted](Request&, const Params&) {
        Response response;
        response.set_header("Content-Type", std::string(metrics_content_type));
        response.body = counted->exposition();
        return response;
    });
}

RouteResult Application::find_route(const Request& request) const {
    return router_.route(request.method, request.path);
}

Placement Application::placement_of(const RouteResult& route, const Request& request) noexcept {
    const auto* match = std::get_if<RouteMatch>(&route);
    if (!match || match->route->dispatch == Dispatch::in_place) return Placement::in_place;
    if (!match->route->in_place_when) return Placement::pool;
    try {
        return match->route->in_place_when(request) ? Placement::either : Placement::pool;
    } catch (...) {
        // The handler on the pool meets the same trouble and answers it the usual way.
        return Placement::pool;
    }
}

// The route was found before the hooks ran; a 404 or 405 is raised only now, after them.
Response Application::dispatch(Request& request, RouteResult& route) {
    if (auto* match = std::get_if<RouteMatch>(&route)) {
        return match->route->handler(request, match->params);
    }
    if (auto* options = std::get_if<RouteOptions>(&route)) {
        Response response;
        response.set_header("Allow", std::move(options->allow));
        return response;
    }
    if (auto* not_allowed = std::get_if<RouteMethodNotAllowed>(&route)) {
        throw method_not_allowed(std::move(not_allowed->allow));
    }
    throw not_found();
}

Response Application::answer_failure(Request& request, std::exception_ptr failure) const noexcept {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const HttpError& error) {
            return error_answer(error_handler_ ? error_handler_(request, error) : error);
        } catch (const std::exception& unexpected) {
            if (failure_reporter_) {
                std::string trace;
                append_failure(trace, unexpected, 0);
                failure_reporter_(request, trace);
            }
        } catch (...) {
            if (failure_reporter_) {
                failure_reporter_(request, "a failure that is not a std::exception\n");
            }
        }
        auto error = internal_server_error();
        return error_answer(error_handler_ ? error_handler_(request, error) : error);
    } catch (...) {
        // The error handler or the reporter failed: answer without them rather than leave the
        // client waiting.
        try {
            return error_answer(internal_server_error());
        } catch (...) {
            return error_response(internal_server_error());
        }
    }
}

Response Application::error_answer(const HttpError& error) const {
    return error_response(error, reason_style_);
}

Response Application::handle(Request& request, RouteResult route) const noexcept {
    Response response;
    try {
        for (const auto& hook : before_) hook(request);
        response = dispatch(request, route);
    } catch (...) {
        response = answer_failure(request, std::current_exception());
    }
    try {
        for (const auto& hook : after_) response = hook(request, std::move(response));
    } catch (...) {
        response = answer_failure(request, std::current_exception());
    }
    return response;
}

}  // namespace web
