#include "web/response_head.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // Boost 1.81's string_view streams without including it

#include "web/ascii.hpp"
#include "web/http_date.hpp"

namespace web {
namespace {

void append_number(std::string& out, std::size_t value) {
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), end);
}

// Framing is the connection's business; a handler's copy of these would contradict it.
bool owned_by_connection(std::string_view name) {
    for (std::string_view owned :
         {"content-length", "transfer-encoding", "connection", "server", "date"}) {
        if (ascii::iequals(name, owned)) return true;
    }
    return false;
}

// CR, LF or NUL in a reason or a header value could end the head early and start an answer of
// its own.
bool breaks_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A token (RFC 9110, 5.1) for the name, and a value that keeps to its line.
bool writable(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!ascii::is_token_char(c)) return false;
    }
    return !breaks_line(value);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

}  // namespace

void append_response_head(std::string& out, const Response& response, const Framing& framing) {
    const bool http10 = framing.version == 10;
    out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    unsigned status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    append_number(out, status);
    out += ' ';
    if (!response.reason.empty() && !breaks_line(response.reason)) {
        out += response.reason;
    } else {
        auto phrase =
            boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
        out.append(phrase.data(), phrase.size());
    }
    out += "\r\n";

    if (!framing.server.empty()) append_field(out, "Server", framing.server);
    if (!framing.date.empty()) append_field(out, "Date", framing.date);
    for (const auto& [name, value] : response.headers) {
        if (writable(name, value) && !owned_by_connection(name)) append_field(out, name, value);
    }
    out += "Content-Length: ";
    append_number(out, framing.content_length);
    out += "\r\n";
    if (http10 && framing.keep_alive) out += "Connection: keep-alive\r\n";
    if (!http10 && !framing.keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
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
