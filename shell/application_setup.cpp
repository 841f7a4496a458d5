#include "api/routes.hpp"
#include "shell/startup.hpp"
#include "tracing/error_path.hpp"
#include "tracing/request_hooks.hpp"

namespace shell {

const web::Application& application() {
    static const web::Application app = [] {
        web::Application made;
        made.on_http_error(handleException);
        made.before_request(before_request_func);
        made.after_request(after_request_func);
        api::register_routes(made);
        return made;
    }();
    return app;
}

}  // namespace shell
