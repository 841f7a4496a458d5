#pragma once
// Lenient reading of percent-encoded text: clients send characters that URIs do not allow
// ("[", "|", blanks, bytes beyond ASCII, ...) unencoded, in request targets and in URL-encoded
// bodies alike. Such bytes are taken as if they had been encoded, while a broken escape still
// fails the parse that follows.

#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <string>
#include <string_view>

namespace web {

// What a path segment or a query admits, plus '/', '?' and '%': escapes pass through as they
// are.
inline constexpr boost::urls::grammar::lut_chars target_chars =
    boost::urls::pchars + boost::urls::grammar::lut_chars("/?%");

// `text` with every byte outside target_chars percent-encoded: `text` itself when there is none,
// else the encoded copy made in `storage`. (boost::urls::encode refuses a character set that
// admits '%'.)
inline std::string_view encode_stray_bytes(std::string_view text, std::string& storage) {
    std::size_t at = 0;
    while (at < text.size() && target_chars(text[at])) ++at;
    if (at == text.size()) return text;
    static constexpr char hex[] = "0123456789ABCDEF";
    storage.clear();
    storage.reserve(text.size() + text.size() / 4);
    storage.append(text.substr(0, at));
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (target_chars(c)) {
            storage += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            storage += '%';
            storage += hex[byte >> 4];
            storage += hex[byte & 0xF];
        }
    }
    return storage;
}

}  // namespace web
