#include "web/request_handoff.hpp"

#include "web/ascii.hpp"

namespace web::detail {

void take_message(RequestMessage&& message, const PeerAddress& peer, Request& request) {
    // Written in place: a short string's move is a copy of its bytes.
    request.method.assign(message.method_string());
    request.headers.reserve(8);
    for (const auto& field : message) {
        auto& [name, value] = request.headers.emplace_back();
        name.assign(field.name_string());
        ascii::lower(name);
        value.assign(field.value());
    }
    request.body = std::move(message.body());
    request.remote_addr = peer.address;
    request.remote_port = peer.port;
}

// Decoding a large body (a form, JSON, its rendering in the log) takes time that must not hold
// up the other connections of the thread, whatever the route. A small one is handled in place
// unless its route needs the pool for it; a route that may go either way goes to the pool
// while the pool would take it at once or soon.
Handling handling_of(const SessionContext& context, const RouteResult& route,
                     const Request& request) {
    Placement placement = Placement::pool;
    if (request.body.size() <= context.options.limits.in_place_body_bytes) {
        placement = Application::placement_of(route, request);
    }
    if (placement == Placement::in_place ||
        (placement == Placement::either && !context.workers.takes_short_job())) {
        return {true, JobLength::short_job};
    }
    return {false, placement == Placement::either ? JobLength::short_job : JobLength::any};
}

}  // namespace web::detail
