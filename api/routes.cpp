#include "api/routes.hpp"

#include "api/health.hpp"
#include "api/in_place_decode.hpp"
#include "api/inference.hpp"

namespace api {
namespace {

std::string_view m_method_of(const web::Params& params) {
    for (const auto& [name, value] : params) {
        if (name == "m_method") return value;
    }
    return {};
}

}  // namespace

void register_routes(web::Application& app) {
    app.add_route("GET", "/", [](web::Request& request, const web::Params&) {
        return answer(default_(request));
    });
    app.add_route("GET", "/api/<m_method>", [](web::Request& request, const web::Params& params) {
        return answer(get(request, m_method_of(params)));
    });
    // Decoding an upload takes milliseconds of CPU: keep it off the connections' I/O threads,
    // unless it is a small picture, for which the hop to the pool would cost more than it saves.
    app.add_route(
        "POST", "/api/<m_method>",
        [](web::Request& request, const web::Params& params) {
            return answer(post(request, m_method_of(params)));
        },
        web::Dispatch::worker_pool, inference_in_place);
}

}  // namespace api
