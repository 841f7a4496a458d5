#pragma once
// Routes the listener tests share: a plain text answer, and an echo of the body on the worker
// pool.

#include <string>

#include "web/application.hpp"

namespace testing_support {

inline web::Response text_answer(std::string body) {
    web::Response response;
    response.body = std::move(body);
    return response;
}

// POST /echo, on the worker pool: answers with the request's body.
inline void add_echo_route(web::Application& app) {
    app.add_route(
        "POST", "/echo",
        [](web::Request& request, const web::Params&) { return text_answer(request.body); },
        web::Dispatch::worker_pool);
}

}  // namespace testing_support
