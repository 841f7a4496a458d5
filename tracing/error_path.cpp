#include "tracing/error_path.hpp"

#include "shell/console/console_log.hpp"

web::HttpError handleException(web::Request&, const web::HttpError& e) {
    VondoMessage(e);
    return e;
}
