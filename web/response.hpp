#pragma once
// The answer a handler, the automatic OPTIONS answer or the error path makes. The session adds
// the transport's own headers (Server, Date, Content-Length, Connection) when it is sent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/ascii.hpp"
#include "web/request.hpp"

namespace web {

// Text fixed when the program is built: a string literal, which outlives whatever holds it, so
// it is held without a copy. Made only at compile time, where a line break, which would end a
// header early, stops the build.
class StaticText {
public:
    constexpr StaticText() = default;
    template <std::size_t N>
    consteval StaticText(const char (&text)[N])  // NOLINT(google-explicit-constructor)
        : text_(text, N - 1) {
        for (char c : text_) {
            if (c == '\r' || c == '\n' || c == '\0') throw "no line breaks in a header value";
        }
    }
    constexpr std::string_view view() const { return text_; }
    constexpr bool empty() const { return text_.empty(); }

private:
    std::string_view text_;
};

struct Response {
    unsigned status = 200;
    std::string reason;  // the status line's phrase; empty for the standard one
    // The Content-Type of most answers, a literal ("application/json"): neither allocated nor
    // copied. A Content-Type among `headers` takes its place.
    StaticText content_type;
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
    // The first header of that name; the Content-Type also when it is `content_type`.
    std::optional<std::string_view> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (ascii::iequals(k, name)) return std::string_view(v);
        }
        if (!content_type.empty() && ascii::iequals(name, "content-type")) {
            return content_type.view();
        }
        return std::nullopt;
    }
};

}  // namespace web
