#include <optional>

#include "web/ascii.hpp"
#include "web/delimiter_search.hpp"
#include "web/form.hpp"
#include "web/header_params.hpp"
#include "web/utf8.hpp"

// Decoding is all or nothing: the first thing that does not fit the multipart grammar makes
// the whole body undecodable and the form empty. A half-decoded form would hand the
// handler fields that the sender may never have meant, so there is no guessing and no
// recovery. In particular:
//  - a delimiter is "--boundary" at the very start of the body or "\r\n--boundary"
//    anywhere; what follows it must be "--" (the close) or blanks/tabs then CRLF, anything
//    else is a broken delimiter;
//  - after the close only blanks/tabs then either the end or CRLF and an ignored epilogue;
//  - lines end in CRLF; a bare CR or LF in a part's headers is an error, not a line end,
//    since accepting it in the headers alone would only paper over a confused sender;
//  - every part needs "Content-Disposition: form-data" with a name parameter; a part
//    without one spoils the form rather than being skipped, for the reason above;
//  - a body without a close delimiter is a truncated body.
// Limits, on the other hand, are reported as such, even when the body would have turned out
// broken: the sender went beyond what the receiver accepts either way.

namespace web {
namespace {

constexpr std::size_t npos = std::string_view::npos;

using ascii::iequals;
using ascii::is_blank;
using ascii::trim;

// RFC 2046 allows 1 to 70 characters. Beyond the length only control characters are refused:
// real clients keep to the RFC's set anyway, and a boundary without CR is what keeps
// find_delimiter linear (a partial match can then never hide the start of another).
bool valid_boundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70) return false;
    for (char c : boundary) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

struct PartHeaders {
    std::optional<std::string> disposition;
    std::optional<std::string> content_type;
};

// Parses the header lines in `block` (each ending in CRLF). False when the block is not a
// well-formed header block.
bool parse_part_headers(std::string_view block, PartHeaders& out) {
    bool any = false;             // whether a fold has a header to continue
    std::string* last = nullptr;  // where a fold's text goes; null for headers nobody reads
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        if (end == npos || end == 0) return false;
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end + 2);
        if (line.find_first_of("\r\n") != npos) return false;
        if (is_blank(line.front())) {
            // Obsolete line folding: the line continues the previous header's value.
            if (!any) return false;
            if (last != nullptr) {
                *last += ' ';
                *last += trim(line);
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == npos) return false;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name.empty()) return false;
        any = true;
        last = nullptr;
        if (iequals(name, "content-disposition")) {
            // Two dispositions could name the part two ways: nothing says which one counts.
            if (out.disposition) return false;
            last = &out.disposition.emplace(value);
        } else if (iequals(name, "content-type")) {
            if (!out.content_type) last = &out.content_type.emplace(value);
        }
    }
    return true;
}

class Decoder {
public:
    Decoder(std::string_view body, std::string_view boundary, const FormLimits& limits)
        : body_(body), delimiter_("\r\n--"), limits_(limits) {
        delimiter_ += boundary;
    }

    // Anything but ok leaves form_ half-filled: it must then be dropped.
    FormStatus run() {
        // The first delimiter may open the body without a CRLF; its line starts after the
        // CRLF it would have had, so treat it as sitting two bytes before the body.
        const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
        std::size_t line;  // where the text after "--boundary" starts
        if (body_.substr(0, dash_boundary.size()) == dash_boundary) {
            line = dash_boundary.size();
        } else {
            const std::size_t at = find_delimiter(body_, delimiter_, 0);
            if (at == npos) return FormStatus::malformed;
            line = at + delimiter_.size();
        }

        std::size_t parts = 0;
        while (true) {
            if (body_.substr(line, 2) == "--") {
                return valid_close(line + 2) ? FormStatus::ok : FormStatus::malformed;
            }
            const std::size_t part = after_padding_and_crlf(line);
            if (part == npos) return FormStatus::malformed;
            if (++parts > limits_.max_parts) return FormStatus::too_many_parts;
            if (const FormStatus status = read_part(part, line); status != FormStatus::ok) {
                return status;
            }
        }
    }

    Form take() { return std::move(form_); }

private:
    // Where the part begins after a delimiter's transport padding and CRLF, or npos.
    std::size_t after_padding_and_crlf(std::size_t pos) const {
        while (pos < body_.size() && is_blank(body_[pos])) ++pos;
        if (body_.substr(pos, 2) != "\r\n") return npos;
        return pos + 2;
    }

    bool valid_close(std::size_t pos) const {
        while (pos < body_.size() && is_blank(body_[pos])) ++pos;
        return pos == body_.size() || body_.substr(pos, 2) == "\r\n";
    }

    // Reads the part starting at `part` and sets `next_line` to the text after the
    // delimiter that ends it.
    FormStatus read_part(std::size_t part, std::size_t& next_line) {
        // The header block ends at an empty line. A part without headers has that empty
        // line right away, its CRLF then following the delimiter line's own: hence the
        // search starts two bytes early. It goes no further than the limit allows.
        const std::size_t limit = limits_.max_part_header_bytes;
        const std::size_t window = limit > npos - 4 ? npos : limit + 4;
        const std::string_view head = body_.substr(part - 2, window);
        const std::size_t blank = head.find("\r\n\r\n");
        if (blank == npos) {
            // Either the body ends inside the headers, or they outgrow the limit.
            return head.size() < window ? FormStatus::malformed : FormStatus::part_header_too_large;
        }
        const std::size_t header_end = part - 2 + blank + 2;  // after the last header's CRLF
        const std::size_t content = header_end + 2;

        // Searching from the CRLF before the part also catches a delimiter line standing
        // among the headers, which makes the part broken.
        const std::size_t end = find_delimiter(body_, delimiter_, part - 2);
        if (end == npos || end < content) return FormStatus::malformed;
        next_line = end + delimiter_.size();

        PartHeaders headers;
        if (!parse_part_headers(body_.substr(part, header_end - part), headers) ||
            !headers.disposition) {
            return FormStatus::malformed;
        }
        const HeaderValue disposition = parse_header_value(*headers.disposition);
        const auto name = disposition.param("name");
        if (disposition.value != "form-data" || !name) return FormStatus::malformed;

        const std::string_view data = body_.substr(content, end - content);
        if (const auto filename = disposition.param("filename")) {
            form_.files.push_back({sanitize_utf8(*name), sanitize_utf8(*filename),
                                   headers.content_type.value_or(std::string()), data});
        } else {
            form_.fields.push_back({sanitize_utf8(*name), sanitize_utf8(data)});
        }
        return FormStatus::ok;
    }

    std::string_view body_;
    std::string delimiter_;
    const FormLimits& limits_;
    Form form_;
};

}  // namespace

FormResult parse_multipart(std::string_view body, std::string_view boundary,
                           const FormLimits& limits) {
    if (!valid_boundary(boundary)) return {FormStatus::malformed, {}};
    Decoder decoder(body, boundary, limits);
    const FormStatus status = decoder.run();
    if (status != FormStatus::ok) return {status, {}};
    return {FormStatus::ok, decoder.take()};
}

}  // namespace web
