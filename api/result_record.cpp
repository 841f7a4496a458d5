#include "api/result_record.hpp"

namespace api {

std::string encode(const ResultRecord& record) {
    std::string body =
        record.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    body += '\n';
    return body;
}

web::Response answer(const ResultRecord& record) {
    web::Response response;
    response.set_header("Content-Type", "application/json");
    response.body = encode(record);
    return response;
}

}  // namespace api
