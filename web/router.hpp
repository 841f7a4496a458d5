#pragma once
// Routing by method and percent-decoded path. A pattern is a run of "/"-separated segments,
// each either literal or a parameter "<name>" that takes one non-empty segment.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/request.hpp"
#include "web/response.hpp"

namespace web {

using Params = Pairs;
using Handler = std::function<Response(Request&, const Params&)>;
// Says, for a request whose body is small enough to be handled on its connection's own thread,
// whether this one is cheap enough to be: a worker-pool route may answer most of its requests
// in far less time than the hop to the pool and back takes.
using InPlaceTest = std::function<bool(const Request&)>;

// Where a route's handler runs: on the connection's own I/O thread, or handed to the worker
// pool because it may block (decoding an upload, for instance).
enum class Dispatch { in_place, worker_pool };
// Where one request's handler may run (see Application::placement_of).
enum class Placement { in_place, either, pool };

struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    Dispatch dispatch = Dispatch::in_place;
    // For a worker-pool route: the requests it handles in place all the same. Whatever it
    // cannot judge (or throws on) goes to the pool.
    InPlaceTest in_place_when = {};
    std::size_t pattern_index = 0;  // set by the router: the pattern's place in patterns()
};

struct RouteMatch {
    const Route* route;
    Params params;
};
struct RouteNotFound {};
// The path is routed but not for this method; allow lists the methods it takes.
struct RouteMethodNotAllowed {
    std::string allow;
    std::size_t pattern_index = 0;  // of the first route that matched the path
};
// OPTIONS on a routed path: answered without a handler.
struct RouteOptions {
    std::string allow;
    std::size_t pattern_index = 0;
};
using RouteResult = std::variant<RouteMatch, RouteNotFound, RouteMethodNotAllowed, RouteOptions>;

class Router {
public:
    void add(Route route);
    // HEAD is routed to GET; OPTIONS on any routed path gives RouteOptions.
    RouteResult route(std::string_view method, std::string_view path) const;
    // Every distinct pattern, in the order first added: names for counting requests by route.
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    struct Segment {
        std::string text;  // the literal text, or the parameter's name
        bool parameter = false;
    };
    struct Entry {
        Route route;
        std::vector<Segment> segments;
        bool literal = false;  // no parameter: the path matches only as the pattern's own text
        std::string prefix;    // the pattern's text up to its first parameter
    };
    static bool matches(const Entry& entry, std::string_view path, Params* params);

    std::vector<Entry> entries_;
    std::vector<std::string> patterns_;
};

}  // namespace web
