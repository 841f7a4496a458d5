#pragma once
// The answer a handler, the automatic OPTIONS answer or the error path makes. The session adds
// the transport's own headers (Server, Date, Content-Length, Connection) when it is sent.

#include <optional>
#include <string>
#include <string_view>

#include "web/ascii.hpp"
#include "web/request.hpp"

namespace web {

struct Response {
    unsigned status = 200;
    std::string reason;  // the status line's phrase; empty for the standard one
    Pairs headers;
    std::string body;

    // Header names compare case-insensitively, as on the wire. Setting a header that is there
    // already replaces it in its place, under the name as now spelt.
    void set_header(std::string name, std::string value) {
        for (auto& [k, v] : headers) {
            if (ascii::iequals(k, name)) {
                k = std::move(name);
                v = std::move(value);
                return;
            }
        }
        headers.emplace_back(std::move(name), std::move(value));
    }
    // The first header of that name.
    std::optional<std::string_view> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (ascii::iequals(k, name)) return std::string_view(v);
        }
        return std::nullopt;
    }
};

}  // namespace web
