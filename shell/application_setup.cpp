#include <unistd.h>

#include "api/image_decoder.hpp"
#include "api/routes.hpp"
#include "shell/service_sizes.hpp"
#include "shell/startup.hpp"
#include "tracing/error_path.hpp"
#include "tracing/request_hooks.hpp"
#include "shell/console/printable.hpp"
#include "web/standard_error.hpp"

namespace shell {
namespace {

// Error answers carry their reason phrase in capitals on the status line: "404 NOT FOUND".
std::string in_capitals(std::string_view reason) {
    std::string out(reason);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "Unexpected failure on /path [METHOD]", the request's own text made safe to print, then the
// failure's lines: one write to standard error, so that reports of concurrent failures do not
// interleave.
void report_failure(const web::Request& request, std::string_view failure) {
    std::string report = "Unexpected failure on ";
    console::append_printable(report, request.path);
    report += " [";
    console::append_printable(report, request.method);
    report += "]\n";
    report += failure;
    web::write_to_stderr({report});
}

}  // namespace

const web::Application& application() {
    static const web::Application app = [] {
        web::Application made;
        made.on_http_error(handleException);
        made.on_unexpected_failure(report_failure);
        made.style_error_reasons(in_capitals);
        made.before_request(before_request_func);
        made.after_request(after_request_func);
        api::register_routes(made);
        // Reserved by the HTTP layer beside the service's own routes, for monitoring.
        auto metrics = std::make_shared<web::Metrics>("brelvo");
        metrics->info("build_info", "The version of the running service.",
                      {{"version", BRELVO_VERSION}});
        const ServiceSizes& sizes = service_sizes();
        show_sizes(*metrics, sizes);
        api::size_decoding_budget(sizes.decode_budget_bytes);
        api::bound_decoded_matrices();
        api::report_decodes_to(*metrics);
        made.serve_metrics("/metrics", std::move(metrics));
        return made;
    }();
    return app;
}

}  // namespace shell
