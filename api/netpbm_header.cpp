// Headers of the Netpbm family: PBM, PGM and PPM (P1 to P6: numbers between blanks and
// comments) and PAM (P7: one "KEY value" a line up to ENDHDR). Their decoders read row by row
// straight into the matrix.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/picture_header.hpp"

namespace api {
namespace {

constexpr std::uint64_t int_max = 0x7FFFFFFF;

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next decimal number after blanks and '#' comments, as OpenCV reads it: nothing when
// anything else comes first, when the bytes end, or when the value passes INT_MAX.
std::optional<std::uint64_t> next_number(std::string_view bytes, std::size_t& at) {
    while (at < bytes.size() && !is_digit(bytes[at])) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
        } else if (!is_c_space(bytes[at])) {
            return std::nullopt;
        }
        ++at;
    }
    if (at >= bytes.size()) return std::nullopt;
    std::uint64_t value = 0;
    while (at < bytes.size() && is_digit(bytes[at])) {
        value = value * 10 + static_cast<std::uint64_t>(bytes[at] - '0');
        if (value > int_max) return std::nullopt;
        ++at;
    }
    // The decoder takes the byte that ends a number with it, whatever it is: without one the
    // header is cut short, and a '#' there starts no comment ("4# 5" is 4, then 5).
    if (at >= bytes.size()) return std::nullopt;
    ++at;
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > int_max) return std::nullopt;
    }
    return value;
}

}  // namespace

PictureHeader read_netpbm_header(std::string_view bytes) {
    if (bytes.size() < 3) return PictureHeader::unreadable();
    const char kind = bytes[1];
    std::size_t at = 2;
    const auto width = next_number(bytes, at);
    const auto height = next_number(bytes, at);
    if (!width || !height || *width == 0 || *height == 0) return PictureHeader::unreadable();
    std::uint64_t maxval = 1;  // bitmaps (P1, P4) have none
    if (kind != '1' && kind != '4') {
        const auto read = next_number(bytes, at);
        if (!read || *read == 0 || *read > 65535) return PictureHeader::unreadable();
        maxval = *read;
    }
    const std::uint64_t channels = (kind == '3' || kind == '6') ? 3 : 1;
    return PictureHeader::read({*width, *height, channels, maxval > 255 ? 2u : 1u, 0});
}

PictureHeader read_pam_header(std::string_view bytes) {
    std::size_t at = 3;  // "P7" and its line end
    std::optional<std::uint64_t> width, height, depth, maxval;
    for (;;) {
        const std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) return PictureHeader::unreadable();
        const std::string_view line = trimmed(bytes.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line == "ENDHDR") break;
        const std::size_t blank = line.find_first_of(" \t");
        const std::string_view key = line.substr(0, blank);
        const std::string_view value =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank);
        std::optional<std::uint64_t>* field = key == "WIDTH"    ? &width
                                              : key == "HEIGHT" ? &height
                                              : key == "DEPTH"  ? &depth
                                              : key == "MAXVAL" ? &maxval
                                                                : nullptr;
        if (field == nullptr) {
            if (key == "TUPLTYPE") continue;
            return PictureHeader::unreadable();
        }
        if (field->has_value()) return PictureHeader::unreadable();  // given twice
        *field = parse_count(value);
        if (!field->has_value()) return PictureHeader::unreadable();
    }
    if (!width || !height || !depth || !maxval || *width == 0 || *height == 0 || *depth == 0 ||
        *depth > 4 || *maxval == 0 || *maxval > 65535) {
        return PictureHeader::unreadable();
    }
    return PictureHeader::read({*width, *height, *depth, *maxval > 255 ? 2u : 1u, 0});
}

}  // namespace api
