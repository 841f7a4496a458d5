#pragma once
// The error path: every HTTP error raised while a request is handled is logged here and then
// answered with its standard page.

#include "web/http_error.hpp"
#include "web/request.hpp"

web::HttpError handleException(web::Request& request, const web::HttpError& e);
