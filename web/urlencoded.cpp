#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <string>

#include "web/form.hpp"
#include "web/http_error.hpp"

namespace web {
namespace {

// What the query grammar admits, plus '%' so that escapes pass through re-encoding as they
// are and a malformed one still fails the second parse.
constexpr boost::urls::grammar::lut_chars query_chars_and_escapes =
    boost::urls::pchars + boost::urls::grammar::lut_chars("/?%");

// Percent-encodes every byte the query grammar does not admit. (boost::urls::encode refuses a
// character set that admits '%'.)
std::string encode_stray_bytes(std::string_view body) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(body.size() + body.size() / 4);
    for (char c : body) {
        if (query_chars_and_escapes(c)) {
            out += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace

Form parse_urlencoded(std::string_view body, const FormLimits& limits) {
    if (body.empty()) return {};
    // Boost 1.81's parse_query takes the extent of what it parsed from strlen(data), not
    // from the size given: on a view that is not NUL-terminated it reads past the end and
    // the last value runs on into whatever follows (found by fuzzing). Hence the copy.
    std::string text(body);
    auto params = boost::urls::parse_query(text);
    // Clients such as `curl -d` send blanks and UTF-8 bytes raw. Escaping them (and only
    // them) keeps such bodies readable while a broken %-escape still spoils the whole body.
    if (!params) {
        text = encode_stray_bytes(body);
        params = boost::urls::parse_query(text);
        if (!params) return {};
    }

    const boost::urls::encoding_opts plus_is_blank(true);
    Form form;
    for (auto param : *params) {
        // "a=1&&b=2": the empty piece between the two '&' is no field at all.
        if (param.key.empty() && !param.has_value) continue;
        if (form.fields.size() == limits.max_fields) {
            throw payload_too_large("the URL-encoded body has more than " +
                                    std::to_string(limits.max_fields) + " fields");
        }
        std::string name = param.key.decode(plus_is_blank);
        std::string value = param.has_value ? param.value.decode(plus_is_blank) : std::string();
        form.fields.push_back({sanitize_utf8(name), sanitize_utf8(value)});
    }
    return form;
}

}  // namespace web
