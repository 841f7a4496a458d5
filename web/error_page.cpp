/*
 * Builds a whole Response from an HttpError. The reason phrase takes two paths: through the
 * caller's style into the status line, and unstyled into the page's title and heading. Text taken
 * from the error is escaped as it is appended to the page.
 */
#include "web/error_page.hpp"

namespace web {
namespace {

// One pass over the input, so the ampersands it adds are not escaped again: "a<b" becomes
// "a&lt;b".
void append_html_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

Response error_response(const HttpError& error, const ReasonStyle& status_line_reason) {
    Response response;
    response.status = error.status();
    // An empty function tests false, leaving response.reason as it was constructed.
    if (status_line_reason) response.reason = status_line_reason(error.reason());
    for (const auto& [name, value] : error.headers()) response.set_header(name, value);
    response.set_header("Content-Type", "text/html; charset=utf-8");

    std::string title = std::to_string(error.status());
    title += ' ';
    title += error.reason();
    std::string& page = response.body;
    // An estimate, not a limit: escaping can lengthen the text, and the string then grows.
    page.reserve(256 + error.description().size());
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>";
    append_html_escaped(page, title);
    page += "</title></head>\n<body>\n<h1>";
    append_html_escaped(page, title);
    page += "</h1>\n<p>";
    append_html_escaped(page, error.description());
    page += "</p>\n</body>\n</html>\n";
    return response;
}

}  // namespace web
