#include "web/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "web/ascii.hpp"
#include "web/header_params.hpp"
#include "web/http_error.hpp"
#include "web/percent_encoding.hpp"

namespace web {
namespace {

// What a target with nothing to decode and no query is made of.
constexpr boost::urls::grammar::lut_chars plain_path_chars =
    target_chars - boost::urls::grammar::lut_chars("%?");

// Most targets are a bare path with nothing to decode and no query: they are taken as they are.
bool plain_path(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (char c : target) {
        if (!plain_path_chars(c)) return false;
    }
    return true;
}

void take_url(const boost::urls::url_view& url, Request& into) {
    into.path = url.path();
    into.query.clear();
    for (auto param : url.params()) {
        // "?" alone, or "a=1&&b=2": an empty piece is no argument at all, as in a form body.
        if (param.key.empty() && !param.has_value) continue;
        into.query.emplace_back(param.key, param.value);
    }
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (ascii::iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string Request::media_type() const { return ascii::lowered(media_type_as_sent()); }

std::string_view Request::media_type_as_sent() const {
    const auto content_type = header("content-type");
    if (!content_type) return {};
    // As parse_header_value reads the leading token: up to the first ';', blanks trimmed.
    return ascii::trim(content_type->substr(0, content_type->find(';')));
}

bool Request::has_form_media_type() const {
    const std::string_view type = media_type_as_sent();
    return ascii::iequals(type, "multipart/form-data") ||
           ascii::iequals(type, "application/x-www-form-urlencoded");
}

const Form& Request::form() const {
    if (form_.views(body)) return *form_.form;
    form_.clear();
    FormResult decoded;
    if (auto content_type = header("content-type")) {
        auto value = parse_header_value(*content_type);
        if (value.value == "multipart/form-data") {
            if (auto boundary = value.param("boundary")) {
                decoded = parse_multipart(body, *boundary, form_limits);
            }
        } else if (value.value == "application/x-www-form-urlencoded") {
            decoded = parse_urlencoded(body, form_limits);
        }
    }
    switch (decoded.status) {
        case FormStatus::ok:
        case FormStatus::malformed:
            break;
        case FormStatus::too_many_parts:
            throw payload_too_large("the multipart body has more than " +
                                    std::to_string(form_limits.max_parts) + " parts");
        case FormStatus::part_header_too_large:
            throw payload_too_large("a multipart part's header block exceeds " +
                                    std::to_string(form_limits.max_part_header_bytes) + " bytes");
        case FormStatus::too_many_fields:
            throw payload_too_large("the URL-encoded body has more than " +
                                    std::to_string(form_limits.max_fields) + " fields");
    }
    form_.bytes = body.data();
    form_.size = body.size();
    return form_.form.emplace(std::move(decoded.form));
}

bool parse_target(std::string_view target, Request& into) {
    if (target == "*") {
        into.path.assign(1, '*');  // (not = "*": GCC 12 misreports it under -Wrestrict)
        into.query.clear();
        return true;
    }
    if (plain_path(target)) {
        into.path = target;
        into.query.clear();
        return true;
    }
    std::string storage;
    if (!target.empty() && target.front() == '/') {
        auto url = boost::urls::parse_origin_form(encode_stray_bytes(target, storage));
        if (!url) return false;
        take_url(*url, into);
        return true;
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) url = boost::urls::parse_absolute_uri(encode_stray_bytes(target, storage));
    // The absolute form names a host ("http://host/path"): a URI without an authority
    // ("mailto:x", "a:b") has no path to route.
    if (!url || !url->has_authority()) return false;
    take_url(*url, into);
    if (into.path.empty()) into.path.assign(1, '/');
    // What follows the authority is a path from the root; Boost.URL takes some malformed ports
    // ("h:%101/x") for the start of a path, which is then no path to route.
    return into.path.front() == '/';
}

}  // namespace web
