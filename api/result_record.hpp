#pragma once
// The result record every API handler answers with, and its one encoding on the wire: compact
// JSON, member names sorted by character code at every depth, ASCII only, one closing line
// feed, status 200 and Content-Type application/json.

#include <nlohmann/json.hpp>
#include <string>

#include "web/response.hpp"

namespace api {

// nlohmann::json keeps object members in a std::map, so they are always written sorted.
using ResultRecord = nlohmann::json;

std::string encode(const ResultRecord& record);
web::Response answer(const ResultRecord& record);

// A record that never changes, encoded once when it is made.
class FixedRecord {
public:
    explicit FixedRecord(const ResultRecord& record) : body_(encode(record)) {}
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

web::Response answer(const FixedRecord& record);

}  // namespace api
