#include "api/image_decoder.hpp"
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
        // Reserved by the HTTP layer beside the service's own routes, for monitoring.
        auto metrics = std::make_shared<web::Metrics>("brelvo");
        metrics->info("build_info", "The version of the running service.",
                      {{"version", BRELVO_VERSION}});
        api::bound_decoded_matrices();
        api::report_decodes_to(*metrics);
        made.serve_metrics("/metrics", std::move(metrics));
        return made;
    }();
    return app;
}

}  // namespace shell
