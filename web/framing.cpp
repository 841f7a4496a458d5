#include "web/framing.hpp"

#include "web/ascii.hpp"

namespace web {
namespace http = boost::beast::http;

std::optional<HttpError> header_refusal(const http::request_header<>& header) {
    if (auto codings = header.count(http::field::transfer_encoding); codings != 0) {
        if (codings > 1 || header.version() < 11 ||
            header.count(http::field::content_length) != 0 ||
            !ascii::iequals(ascii::trim(header[http::field::transfer_encoding]), "chunked")) {
            return bad_request("The request's Transfer-Encoding is not supported.");
        }
    }
    auto hosts = header.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
        return bad_request("An HTTP/1.1 request needs exactly one Host header.");
    }
    return std::nullopt;
}

bool has_folded_line(std::string_view block) {
    for (auto at = block.find('\n'); at != std::string_view::npos && at + 1 < block.size();
         at = block.find('\n', at + 1)) {
        if (block[at + 1] == ' ' || block[at + 1] == '\t') return true;
    }
    return false;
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
