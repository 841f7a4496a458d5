#include "web/header_params.hpp"

#include "web/ascii.hpp"

namespace web {
namespace {

// Blanks and tabs only: a field value never holds a CR or LF, neither as the listener reads
// it nor as a multipart part's header block is taken apart.
using ascii::iequals;
using ascii::is_blank;
using ascii::lowered;
using ascii::trim;

// Reads a quoted string whose opening quote sits at text[pos]; leaves pos after the closing
// quote, or at the end when the string is unterminated.
//
// Only \" and \\ are taken as escapes. Browsers escape a quote in a filename as %22 and
// leave backslashes alone, so a Windows path such as "C:\dir\a.png" must survive intact;
// a sender that follows the quoted-pair rule never needs to escape any other character.
std::string read_quoted(std::string_view text, std::size_t& pos) {
    std::string out;
    ++pos;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return out;
        if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
            c = text[pos++];
        }
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> HeaderValue::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

HeaderValue parse_header_value(std::string_view text) {
    HeaderValue result;
    std::size_t pos = text.find(';');
    result.value = lowered(trim(text.substr(0, pos)));

    while (pos < text.size()) {
        ++pos;  // past the ';'
        std::size_t name_end = text.find_first_of("=;", pos);
        if (name_end == std::string_view::npos) name_end = text.size();
        std::string name = lowered(trim(text.substr(pos, name_end - pos)));
        pos = name_end;

        std::string value;
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            while (pos < text.size() && is_blank(text[pos])) ++pos;
            if (pos < text.size() && text[pos] == '"') {
                value = read_quoted(text, pos);
                // Whatever stands between the closing quote and the next ';' is junk.
                pos = text.find(';', pos);
            } else {
                std::size_t end = text.find(';', pos);
                value = std::string(trim(text.substr(
                    pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
                pos = end;
            }
        }
        // A bare ";" or a "=value" without a name carries nothing anyone could look up.
        if (!name.empty()) result.params.emplace_back(std::move(name), std::move(value));
    }
    return result;
}

}  // namespace web
