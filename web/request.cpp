#include "web/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "web/header_params.hpp"

namespace web {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void take_url(const boost::urls::url_view& url, Request& into) {
    into.path = url.path();
    into.query.clear();
    for (auto param : url.params()) into.query.emplace_back(param.key, param.value);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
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
            decoded = parse_urlencoded(body);
        }
    }
    return form_.emplace(std::move(decoded));
}

bool parse_target(std::string_view target, Request& into) {
    if (target == "*") {
        into.path = "*";
        into.query.clear();
        return true;
    }
    if (!target.empty() && target.front() == '/') {
        auto url = boost::urls::parse_origin_form(target);
        if (!url) return false;
        take_url(*url, into);
        return true;
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return false;
    take_url(*url, into);
    if (into.path.empty()) into.path = "/";
    return true;
}

}  // namespace web
