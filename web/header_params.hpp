#pragma once
// Parsing of header values of the form  token *( ";" name "=" ( token / quoted-string ) ),
// as Content-Type and Content-Disposition carry them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct HeaderValue {
    std::string value;  // the leading token, lower-cased ("multipart/form-data", "form-data")
    // Parameters in the order sent; names lower-cased, values unquoted with their
    // backslash escapes resolved. A parameter without "=" is kept with an empty value.
    std::vector<std::pair<std::string, std::string>> params;

    // The first parameter of that (lower-case) name, if any.
    std::optional<std::string_view> param(std::string_view name) const;
};

// Never fails: malformed pieces are skipped, an unterminated quoted string runs to the end.
HeaderValue parse_header_value(std::string_view text);

}  // namespace web
