#include "api/result_record.hpp"

namespace api {

std::string encode(const ResultRecord& record) {
    std::string body =
        record.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    body += '\n';
    return body;
}

namespace {

web::Response json_answer(std::string body) {
    web::Response response;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

}  // namespace

web::Response answer(const ResultRecord& record) { return json_answer(encode(record)); }

web::Response answer(const FixedRecord& record) { return json_answer(record.body()); }

}  // namespace api
