#pragma once
// The request as handlers and hooks see it: plain strings, decoded once, free of the
// transport's own types.

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/form.hpp"

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the raw request target
    std::string path;    // percent-decoded, without the query string
    Pairs query;         // decoded query arguments, in order, repeats kept
    Pairs headers;       // names lower-cased, values as sent
    std::string body;
    std::string remote_addr;  // the peer's IP address as text
    unsigned short remote_port = 0;
    FormLimits form_limits;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Type without its parameters, lower-cased; empty when there is none.
    std::string media_type() const;
    // True for application/x-www-form-urlencoded and multipart/form-data bodies.
    bool has_form_media_type() const;
    // The body's form, decoded on first use and kept for the rest of the request. Bodies of
    // other media types give an empty form; one beyond the form limits throws HttpError 413.
    const Form& form() const;

    // Per-request storage for hooks and handlers.
    template <class T>
    void set_local(std::string_view key, T value) {
        for (auto& [k, v] : locals_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        locals_.emplace_back(std::string(key), std::move(value));
    }
    template <class T>
    const T* local(std::string_view key) const {
        for (const auto& [k, v] : locals_) {
            if (k == key) return std::any_cast<T>(&v);
        }
        return nullptr;
    }

private:
    mutable std::optional<Form> form_;
    std::vector<std::pair<std::string, std::any>> locals_;
};

// Fills path and query from a request target (origin, absolute or asterisk form).
// Returns false when the target is malformed (a broken percent escape, for instance).
bool parse_target(std::string_view target, Request& into);

}  // namespace web
