#include "web/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "web/ascii.hpp"
#include "web/header_params.hpp"

namespace web {
namespace {

bool allowed_in_target(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// Clients send characters that URIs do not allow ("[", "|", bytes beyond ASCII, ...) unencoded;
// take them as if they had been percent-encoded rather than refuse the request. A broken
// percent escape still fails the parse.
std::string_view encode_stray_characters(std::string_view target, std::string& storage) {
    std::size_t at = 0;
    while (at < target.size() && allowed_in_target(static_cast<unsigned char>(target[at]))) ++at;
    if (at == target.size()) return target;
    static constexpr char hex[] = "0123456789ABCDEF";
    storage.assign(target.substr(0, at));
    for (; at < target.size(); ++at) {
        auto c = static_cast<unsigned char>(target[at]);
        if (allowed_in_target(c)) {
            storage += static_cast<char>(c);
        } else {
            storage += '%';
            storage += hex[c >> 4];
            storage += hex[c & 0xF];
        }
    }
    return storage;
}

// Most targets are a bare path with nothing to decode and no query: they are taken as they are.
bool plain_path(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (char c : target) {
        if (c == '%' || c == '?' || !allowed_in_target(static_cast<unsigned char>(c))) return false;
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

std::string Request::media_type() const {
    auto content_type = header("content-type");
    if (!content_type) return {};
    return parse_header_value(*content_type).value;
}

bool Request::has_form_media_type() const {
    auto type = media_type();
    return type == "multipart/form-data" || type == "application/x-www-form-urlencoded";
}

const Form& Request::form() const {
    if (form_) return *form_;
    Form decoded;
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
    return form_.emplace(std::move(decoded));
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
        auto url = boost::urls::parse_origin_form(encode_stray_characters(target, storage));
        if (!url) return false;
        take_url(*url, into);
        return true;
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) url = boost::urls::parse_absolute_uri(encode_stray_characters(target, storage));
    if (!url) return false;
    take_url(*url, into);
    if (into.path.empty()) into.path.assign(1, '/');
    return true;
}

}  // namespace web
