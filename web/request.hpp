#pragma once
// The request as handlers and hooks see it: plain strings, decoded once, free of the
// transport's own types.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/form.hpp"

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Move-only: the decoded form's file parts view into the body, so no second request may share
// them. A move keeps the decoded form only while it still views the moved body: a long body's
// bytes stay where they are, a short one's move with it and are decoded again, if asked for.
class Request {
public:
    using Clock = std::chrono::system_clock;

    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the raw request target
    std::string path;    // percent-decoded, without the query string
    Pairs query;         // decoded query arguments, in order, repeats kept
    Pairs headers;       // names lower-cased, values as sent
    std::string body;
    std::string remote_addr;  // the peer's IP address as text
    unsigned short remote_port = 0;
    // Handled in place: on its connection's own I/O thread, where anything that waits holds up
    // every other connection of that thread, so a handler that would wait for a shared
    // resource may rather give up at once. Otherwise on the worker pool.
    bool in_place = false;
    FormLimits form_limits;

    // Moments the hooks mark while the request is handled, read from the wall clock: when the
    // application took the request up, and when its handling proper began (once the request has
    // been looked at and recorded). Unset until a hook sets them.
    std::optional<Clock::time_point> received;
    std::optional<Clock::time_point> started;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Type without its parameters, lower-cased; empty when there is none.
    std::string media_type() const;
    // The same as sent, its case kept: for comparisons that ignore case, with no copy.
    std::string_view media_type_as_sent() const;
    // True for application/x-www-form-urlencoded and multipart/form-data bodies.
    bool has_form_media_type() const;
    // The body's form, decoded on first use and kept for the rest of the request. Bodies of
    // other media types, and bodies that cannot be decoded, give an empty form; one beyond the
    // form limits throws HttpError 413.
    const Form& form() const;

private:
    // The decoded form and the body bytes it views. A move takes it from the source; form()
    // uses it only while the body is still those bytes.
    class CachedForm {
    public:
        CachedForm() = default;
        CachedForm(CachedForm&& other) noexcept
            : form(std::move(other.form)), bytes(other.bytes), size(other.size) {
            other.clear();
        }
        CachedForm& operator=(CachedForm&& other) noexcept {
            if (this != &other) {
                form = std::move(other.form);
                bytes = other.bytes;
                size = other.size;
                other.clear();
            }
            return *this;
        }
        bool views(const std::string& text) const noexcept {
            return form && bytes == text.data() && size == text.size();
        }
        void clear() noexcept {
            form.reset();
            bytes = nullptr;
            size = 0;
        }
        std::optional<Form> form;
        const char* bytes = nullptr;
        std::size_t size = 0;
    };
    mutable CachedForm form_;
};

// Fills path and query from a request target (origin, absolute or asterisk form).
// Returns false when the target is malformed (a broken percent escape, for instance).
bool parse_target(std::string_view target, Request& into);

}  // namespace web
