#include "web/response_head.hpp"

#include <bitset>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>  // Boost 1.81's string_view streams without including it

#include "web/ascii.hpp"
#include "web/http_date.hpp"

namespace web {
namespace {

constexpr std::string_view field_separator = ": ";
constexpr std::string_view line_end = "\r\n";

// Framing is the connection's business; a handler's copy of these would contradict it.
bool owned_by_connection(std::string_view name) {
    switch (name.size()) {
        case 4:
            return ascii::iequals(name, "date");
        case 6:
            return ascii::iequals(name, "server");
        case 10:
            return ascii::iequals(name, "connection");
        case 14:
            return ascii::iequals(name, "content-length");
        case 17:
            return ascii::iequals(name, "transfer-encoding");
        default:
            return false;
    }
}

// CR, LF or NUL in a reason or a header value could end the head early and start an answer of
// its own. Looked for eight bytes at a time: a word holds one of them if one of its bytes is
// zero, or becomes zero when CR or LF is taken out of every byte.
bool breaks_line(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    constexpr auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (has_zero(word) || has_zero(word ^ (ones * '\r')) || has_zero(word ^ (ones * '\n'))) {
            return true;
        }
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// A token (RFC 9110, 5.1) for the name, and a value that keeps to its line.
bool writable(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!ascii::is_token_char(c)) return false;
    }
    return !breaks_line(value);
}

// A handler's header goes into the head: it can, and it is not the connection's.
bool written(std::string_view name, std::string_view value) {
    return writable(name, value) && !owned_by_connection(name);
}

char* put(char* at, std::string_view text) {
    if (text.empty()) return at;  // an empty view may hold no pointer at all
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* put_field(char* at, std::string_view name, std::string_view value) {
    at = put(at, name);
    at = put(at, field_separator);
    at = put(at, value);
    return put(at, line_end);
}

}  // namespace

// The head is measured first and then written into place: `out` grows once, and no piece checks
// its capacity.
void append_response_head(std::string& out, const Response& response, const Framing& framing) {
    const bool http10 = framing.version == 10;
    const std::string_view version = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const unsigned status =
        response.status >= 100 && response.status <= 999 ? response.status : 500;
    const char status_digits[4] = {static_cast<char>('0' + status / 100),
                                   static_cast<char>('0' + status / 10 % 10),
                                   static_cast<char>('0' + status % 10), ' '};
    std::string_view reason = response.reason;
    if (reason.empty() || breaks_line(reason)) {
        const auto phrase =
            boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
        reason = std::string_view(phrase.data(), phrase.size());
    }
    char length_digits[24];
    const std::string_view length(
        length_digits,
        static_cast<std::size_t>(std::to_chars(length_digits, length_digits + sizeof length_digits,
                                               framing.content_length)
                                     .ptr -
                                 length_digits));
    std::string_view connection;
    if (http10 && framing.keep_alive) connection = "Connection: keep-alive\r\n";
    if (!http10 && !framing.keep_alive) connection = "Connection: close\r\n";
    constexpr std::string_view length_name = "Content-Length";

    std::size_t size = version.size() + sizeof status_digits + reason.size() + line_end.size();
    if (!framing.server.empty()) size += 6 + 4 + framing.server.size();
    if (!framing.date.empty()) size += 4 + 4 + framing.date.size();
    // Whether each handler header is written is decided once; past the first 64, twice.
    constexpr std::size_t remembered = 64;
    std::bitset<remembered> verdicts;
    const auto to_write = [&](std::size_t index, const std::string& name,
                              const std::string& value) {
        return index < remembered ? verdicts[index] : written(name, value);
    };
    // The static Content-Type goes first, unless a header of that name stands in its place.
    constexpr std::string_view type_name = "Content-Type";
    std::string_view content_type = response.content_type.view();
    for (std::size_t index = 0; const auto& [name, value] : response.headers) {
        const bool write = written(name, value);
        if (index < remembered) verdicts[index] = write;
        if (write) size += name.size() + value.size() + 4;
        if (ascii::iequals(name, type_name)) content_type = {};
        ++index;
    }
    if (!content_type.empty()) size += type_name.size() + content_type.size() + 4;
    size += length_name.size() + 4 + length.size() + connection.size() + line_end.size();

    const std::size_t at = out.size();
    out.resize(at + size);
    char* next = out.data() + at;
    next = put(next, version);
    next = put(next, std::string_view(status_digits, sizeof status_digits));
    next = put(next, reason);
    next = put(next, line_end);
    if (!framing.server.empty()) next = put_field(next, "Server", framing.server);
    if (!framing.date.empty()) next = put_field(next, "Date", framing.date);
    if (!content_type.empty()) next = put_field(next, type_name, content_type);
    for (std::size_t index = 0; const auto& [name, value] : response.headers) {
        if (to_write(index++, name, value)) next = put_field(next, name, value);
    }
    next = put_field(next, length_name, length);
    next = put(next, connection);
    put(next, line_end);
}

void frame_answer(Response&& response, const AnswerTo& request, std::string_view server,
                  std::string& head, std::string& body) {
    head.clear();
    append_response_head(head, response,
                         Framing{request.version, request.keep_alive, response.body.size(), server,
                                 http_date_now()});
    body = request.head_request ? std::string() : std::move(response.body);
}

}  // namespace web
