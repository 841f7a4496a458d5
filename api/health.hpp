#pragma once
// The health checks with which a client finds out that the service is up.

#include <string_view>

#include "api/result_record.hpp"
#include "web/request.hpp"

namespace api {

// GET "/". Named with a trailing underscore: `default` is a C++ keyword.
const FixedRecord& default_(const web::Request& request);
// GET "/api/<m_method>": only the exact "status" is the health check.
const FixedRecord& get(const web::Request& request, std::string_view m_method);

}  // namespace api
