// Fuzzes the form decoders. The whole input is a multipart body for a fixed boundary; the
// same bytes are also read as "boundary length, boundary, body", as a header value, as
// text to sanitise and as an urlencoded body; the delimiter searches are checked against a
// plain search. Any broken invariant aborts.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/delimiter_search.hpp"
#include "web/form.hpp"
#include "web/header_params.hpp"
#include "web/utf8.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A strict UTF-8 check written independently of sanitize_utf8: decode each code point and
// reject overlong forms, surrogates and values above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::size_t n = b < 0x80           ? 1
                              : (b >> 5) == 0x06 ? 2
                              : (b >> 4) == 0x0E ? 3
                              : (b >> 3) == 0x1E ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string describe(const web::Form& form) {
    std::string out;
    for (const auto& f : form.fields) out += f.name + '\0' + f.value + '\0';
    for (const auto& f : form.files) {
        out += f.name + '\0' + f.filename + '\0' + f.content_type + '\0';
        out += f.content;
        out += '\0';
    }
    return out;
}

// Decodes `body` (which must be its own exact-size allocation, so that ASan sees any
// overread) and checks what any decoded form must satisfy. Returns the form's description
// (empty for a malformed body), or nothing when a limit was hit.
std::optional<std::string> check_multipart(std::string_view body, std::string_view boundary,
                                           const web::FormLimits& limits) {
    const web::FormResult result = web::parse_multipart(body, boundary, limits);
    const web::Form& form = result.form;
    if (result.status != web::FormStatus::ok) {
        check(form.fields.empty() && form.files.empty(), "only a decoded body gives a form");
        check(result.status != web::FormStatus::too_many_fields, "multipart bodies have parts");
        if (result.status != web::FormStatus::malformed) return std::nullopt;
        return std::string();
    }
    check(form.fields.size() + form.files.size() <= limits.max_parts, "max_parts respected");
    for (const auto& f : form.fields) {
        check(valid_utf8(f.name) && valid_utf8(f.value), "text fields are UTF-8");
    }
    for (const auto& f : form.files) {
        check(valid_utf8(f.name) && valid_utf8(f.filename), "file names are UTF-8");
        check(f.content.data() >= body.data() &&
                  f.content.data() + f.content.size() <= body.data() + body.size(),
              "file content lies inside the body");
        check(f.content.find("\r\n--" + std::string(boundary)) == std::string_view::npos,
              "no delimiter inside a file's content");
    }
    return describe(form);
}

std::unique_ptr<char[]> copy_of(std::string_view s) {
    auto buffer = std::make_unique<char[]>(s.size());
    if (!s.empty()) std::memcpy(buffer.get(), s.data(), s.size());
    return buffer;
}

void fuzz_multipart(std::string_view input) {
    const web::FormLimits limits{.max_parts = 16, .max_part_header_bytes = 256};
    const auto full = check_multipart(input, "XyZ", limits);
    // Any prefix of a decodable body decodes to that same form or to nothing.
    if (full && !full->empty() && !input.empty()) {
        const std::size_t cut = static_cast<std::uint8_t>(input.back()) * input.size() / 256;
        const auto buffer = copy_of(input.substr(0, cut));
        const auto prefix = check_multipart({buffer.get(), cut}, "XyZ", limits);
        check(!prefix || prefix->empty() || *prefix == *full, "a prefix is all or nothing");
    }

    if (input.empty()) return;
    const std::size_t length = static_cast<std::uint8_t>(input[0]) % 72;
    if (input.size() < 1 + length) return;
    const std::string boundary(input.substr(1, length));
    const std::string_view rest = input.substr(1 + length);
    const auto buffer = copy_of(rest);
    check_multipart({buffer.get(), rest.size()}, boundary, {});
}

// Both delimiter searches find what a plain search finds, from any start, for the fixed
// boundary and for one the input gives (up to 70 bytes without a CR).
void fuzz_delimiter_search(std::string_view input) {
    if (input.empty()) return;
    const std::size_t length = 1 + static_cast<std::uint8_t>(input[0]) % 70;
    std::string boundary(input.substr(1, std::min(length, input.size() - 1)));
    std::replace(boundary.begin(), boundary.end(), '\r', '-');
    const auto buffer = copy_of(input);
    const std::string_view body(buffer.get(), input.size());
    const std::size_t from = static_cast<std::uint8_t>(input.back()) % (input.size() + 1);
    for (const std::string& delimiter : {std::string("\r\n--XyZ"), "\r\n--" + boundary}) {
        const std::size_t expected = body.find(delimiter, from);
        check(web::detail::find_delimiter_bytewise(body, delimiter, from) == expected,
              "the byte-wise search finds the first delimiter");
        check(web::find_delimiter(body, delimiter, from) == expected,
              "the search finds the first delimiter");
    }
}

void fuzz_header_value(std::string_view input) {
    const auto value = web::parse_header_value(input);
    for (char c : value.value) check(!(c >= 'A' && c <= 'Z'), "the value is lower-cased");
    for (const auto& [name, v] : value.params) {
        check(!name.empty(), "parameters have names");
        for (char c : name) {
            check(!(c >= 'A' && c <= 'Z') && c != ';' && c != '=', "parameter names are clean");
        }
        check(value.param(name).has_value(), "every parameter can be looked up");
    }
}

void fuzz_utf8(std::string_view input) {
    const std::string once = web::sanitize_utf8(input);
    check(valid_utf8(once), "sanitize_utf8 gives UTF-8");
    check(web::sanitize_utf8(once) == once, "sanitize_utf8 is idempotent");
    check(valid_utf8(input) == (once == input), "valid text is returned unchanged");
}

void fuzz_urlencoded(std::string_view input) {
    const auto [status, form] = web::parse_urlencoded(input);
    check(status == web::FormStatus::ok || form.fields.empty(), "only a decoded body has fields");
    check(status == web::FormStatus::ok || status == web::FormStatus::malformed ||
              status == web::FormStatus::too_many_fields,
          "urlencoded bodies have fields, not parts");
    check(form.files.empty(), "urlencoded bodies carry no files");
    for (const auto& f : form.fields) {
        check(valid_utf8(f.name) && valid_utf8(f.value), "urlencoded fields are UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_multipart(input);
    fuzz_delimiter_search(input);
    fuzz_header_value(input);
    fuzz_utf8(input);
    fuzz_urlencoded(input);
    return 0;
}
