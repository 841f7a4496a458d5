#pragma once
// The result record every API handler answers with, and its one encoding on the wire: compact
// JSON, member names sorted by character code at every depth, ASCII only, one closing line
// feed, status 200 and Content-Type application/json.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "web/response.hpp"

namespace api {

// nlohmann::json keeps object members in a std::map, so they are always written sorted.
using ResultRecord = nlohmann::json;

std::string encode(const ResultRecord& record);
web::Response answer(const ResultRecord& record);

// A record that never changes, encoded once when it is made.
class FixedRecord {
public:
    explicit FixedRecord(ResultRecord record)
        : record_(std::move(record)), body_(encode(record_)) {}
    const ResultRecord& record() const { return record_; }
    const std::string& body() const { return body_; }

private:
    ResultRecord record_;
    std::string body_;
};

web::Response answer(const FixedRecord& record);

}  // namespace api
