#pragma once
// The route table: which method and path reach which handler.

#include "web/application.hpp"

namespace api {

void register_routes(web::Application& app);

}  // namespace api
