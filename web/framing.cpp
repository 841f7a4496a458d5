#include "web/framing.hpp"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <cstring>

#include "web/ascii.hpp"

namespace web {
namespace http = boost::beast::http;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "uri-host [ ':' port ]" (RFC 3986): a name, an IPv4 address or a bracketed IP literal, and
// digits after the colon; no user information, path, blank or comma list. Empty is allowed.
bool valid_host(std::string_view value) {
    // The common case, a name or an IPv4 address and maybe a port, is told without a parse:
    // letters, digits, '.', '-', '_' and '~', then ':' and digits.
    constexpr boost::urls::grammar::lut_chars name_chars(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~");
    const auto name_end =
        std::find_if_not(value.begin(), value.end(), [&](char c) { return name_chars(c); });
    if (name_end == value.end() ||
        (*name_end == ':' && std::all_of(name_end + 1, value.end(), is_digit))) {
        return true;
    }
    if (value.find(',') != std::string_view::npos) return false;
    auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

// "http://host/path": a scheme and "://" before anything else (RFC 9112, section 3.2.2).
bool absolute_form(std::string_view target) {
    // A path, the common case, is told by its first byte: no search through it.
    if (target.empty() || !is_alpha(target[0])) return false;
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    for (const char c : target.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// "host:port", CONNECT's target (RFC 9112, section 3.2.3).
bool authority_form(std::string_view target) {
    auto authority = boost::urls::parse_authority(target);
    return authority && !authority->has_userinfo() && authority->has_port() &&
           !authority->port().empty() && !authority->host().empty();
}

// The forms of request target each method may use, and what CONNECT is answered.
std::optional<HttpError> target_refusal(const http::request_header<detail::RequestFields>& header) {
    const std::string_view target = header.target();
    if (header.method() == http::verb::connect) {
        if (!authority_form(target)) return bad_request("CONNECT names a host and a port.");
        return not_implemented();
    }
    if (target == "*") {
        if (header.method() == http::verb::options) return std::nullopt;
        return bad_request("Only OPTIONS applies to the whole server (\"*\").");
    }
    if (!target.empty() && target.front() == '/') return std::nullopt;
    if (absolute_form(target)) return std::nullopt;
    return bad_request("The request target is neither a path nor an absolute URI.");
}

}  // namespace

std::optional<HttpError> header_refusal(const http::request_header<detail::RequestFields>& header) {
    // One pass over the fields: how many of each framing field, and the first one's value.
    std::size_t codings = 0, lengths = 0, hosts = 0;
    std::string_view coding, host;
    for (const auto& field : header) {
        switch (field.name()) {
            case http::field::transfer_encoding:
                if (codings++ == 0) coding = field.value();
                break;
            case http::field::content_length:
                ++lengths;
                break;
            case http::field::host:
                if (hosts++ == 0) host = field.value();
                break;
            default:
                break;
        }
    }
    if (codings != 0) {
        if (codings > 1 || header.version() < 11 || lengths != 0 ||
            !ascii::iequals(ascii::trim(coding), "chunked")) {
            return bad_request("The request's Transfer-Encoding is not supported.");
        }
    }
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
        return bad_request("An HTTP/1.1 request needs exactly one Host header.");
    }
    if (auto refusal = target_refusal(header)) return refusal;
    // An absolute target names the host itself, and the Host header is then ignored.
    if (hosts == 1 && !absolute_form(header.target()) && !valid_host(ascii::trim(host))) {
        return bad_request("The Host header is not a host and an optional port.");
    }
    return std::nullopt;
}

HeaderBlockScan::Verdict HeaderBlockScan::scan(char* block, std::size_t size) {
    const auto folds = [](char first) { return first == ' ' || first == '\t'; };
    // The line that begins where the last scan ended: its first byte is here now.
    if (line_pending_ && scanned_ < size) {
        line_pending_ = false;
        folded_ = folded_ || folds(block[scanned_]);
    }
    for (std::size_t at = scanned_; at < size; ++at) {
        // From line end to line end: memchr strides over the text between.
        const void* line_feed = std::memchr(block + at, '\n', size - at);
        if (line_feed == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(line_feed) - block);
        if (at == 0 || block[at - 1] != '\r') return Verdict::bare_line_feed;
        if (!request_line_done_) {
            request_line_done_ = true;
            // "GET /path HTTP/1.1": the version is what follows the line's last blank.
            const std::string_view line(block, at - 1);
            const std::size_t blank = line.rfind(' ');
            if (blank == std::string_view::npos) return Verdict::bad_request_line;
            const std::string_view version = line.substr(blank + 1);
            if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
                version[6] != '.' || !is_digit(version[7])) {
                return Verdict::bad_request_line;
            }
            if (version[5] >= '2') return Verdict::unsupported_version;
            if (version[5] == '1' && version[7] > '1') block[blank + 8] = '1';
        } else if (at == line_begin_ + 1) {
            // An empty line: the block ends. Its line may begin where the parser stopped
            // taking, so it is known by where it began, never by the bytes before it.
            scanned_ = at + 1;
            return Verdict::complete;
        }
        line_begin_ = at + 1;
        // A line that begins with a blank or a tab continues the one before: a folded line.
        if (at + 1 < size) {
            folded_ = folded_ || folds(block[at + 1]);
        } else {
            line_pending_ = true;
        }
    }
    scanned_ = size;
    return Verdict::more;
}

ChunkFraming chunk_framing(std::string_view pending, bool after_data, std::size_t& checked) {
    std::size_t at = 0;
    if (after_data) {
        if (pending.size() < 2) return ChunkFraming::proceed;
        // Anything but CRLF there is the parser's to refuse.
        if (pending.substr(0, 2) != "\r\n") return ChunkFraming::proceed;
        at = 2;
    }
    const std::size_t size_end = pending.find('\n', at);
    if (size_end == std::string_view::npos) return ChunkFraming::proceed;
    if (size_end == at || pending[size_end - 1] != '\r') return ChunkFraming::bare_line_feed;
    // Only the last chunk ("0", any number of zeros, extensions) has lines after it: its
    // trailer fields and the closing empty line.
    std::size_t digits = at;
    while (digits < size_end && pending[digits] == '0') ++digits;
    const bool last = digits > at && (digits == size_end - 1 || pending[digits] == ';' ||
                                      pending[digits] == ' ' || pending[digits] == '\t');
    if (!last) return ChunkFraming::proceed;
    for (std::size_t line = std::max(checked, size_end + 1);;) {
        const std::size_t end = pending.find('\n', line);
        if (end == std::string_view::npos) {
            checked = line;
            return ChunkFraming::last_incomplete;
        }
        if (end == line || pending[end - 1] != '\r') return ChunkFraming::bare_line_feed;
        if (end == line + 1) return ChunkFraming::proceed;  // the closing empty line
        line = end + 1;
    }
}

std::size_t leading_empty_lines(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '\n') {
            at += 1;
        } else if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
            at += 2;
        } else {
            break;
        }
    }
    return at;
}

}  // namespace web
