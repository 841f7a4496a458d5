#include <boost/url/parse_query.hpp>
#include <string>
#include <utility>

#include "web/form.hpp"
#include "web/percent_encoding.hpp"
#include "web/utf8.hpp"

namespace web {

FormResult parse_urlencoded(std::string_view body, const FormLimits& limits) {
    if (body.empty()) return {};
    // Boost 1.81's parse_query takes the extent of what it parsed from strlen(data), not
    // from the size given: on a view that is not NUL-terminated it reads past the end and
    // the last value runs on into whatever follows (found by fuzzing). Hence the copy.
    std::string text(body);
    auto params = boost::urls::parse_query(text);
    // Clients such as `curl -d` send blanks and UTF-8 bytes raw. Escaping them (and only
    // them) keeps such bodies readable while a broken %-escape still spoils the whole body.
    if (!params) {
        std::string encoded;
        // With nothing to escape, it is the body's own escapes that are broken.
        if (encode_stray_bytes(body, encoded).data() == body.data()) {
            return {FormStatus::malformed, {}};
        }
        text = std::move(encoded);
        params = boost::urls::parse_query(text);
        if (!params) return {FormStatus::malformed, {}};
    }

    const boost::urls::encoding_opts plus_is_blank(true);
    FormResult result;
    Form& form = result.form;
    for (auto param : *params) {
        // "a=1&&b=2": the empty piece between the two '&' is no field at all.
        if (param.key.empty() && !param.has_value) continue;
        if (form.fields.size() == limits.max_fields) return {FormStatus::too_many_fields, {}};
        std::string name = param.key.decode(plus_is_blank);
        std::string value = param.has_value ? param.value.decode(plus_is_blank) : std::string();
        form.fields.push_back({sanitize_utf8(name), sanitize_utf8(value)});
    }
    return result;
}

}  // namespace web
