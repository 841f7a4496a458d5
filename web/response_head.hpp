#pragma once
// An answer as it goes on the wire: the status line and header block, then the body as it
// stands, without a copy. Every answer a connection sends is framed here, the application's
// and the listener's own refusals alike.

#include <cstddef>
#include <string>
#include <string_view>

#include "web/response.hpp"

namespace web {

// What the connection adds to the handler's own headers.
struct Framing {
    unsigned version = 11;  // 10 answers "HTTP/1.0", anything else "HTTP/1.1"
    bool keep_alive = true;
    std::size_t content_length = 0;
    std::string_view server;  // omitted when empty
    std::string_view date;    // omitted when empty
};

// Appends the head to `out`: the status line (the response's reason, or the standard phrase),
// Server, Date, the literal Content-Type (unless a header of that name stands in its place),
// the response's headers in order, Content-Length, and Connection where the version's default
// differs from `keep_alive`. A handler header that the connection owns, or whose name or value
// could break the header block, is not written.
void append_response_head(std::string& out, const Response& response, const Framing& framing);

// What the connection knows of the request an answer is for. A refusal of a request whose
// header was read keeps its version; before that, the answer speaks HTTP/1.1.
struct AnswerTo {
    unsigned version = 11;
    bool keep_alive = false;
    bool head_request = false;  // the answer keeps the length of the body it does not send
};

// Frames `response`: its head, with the Date of now and `server`, replaces what `head` held
// (keeping its memory for the next answer), and its body moves to `body`, which stays empty
// for an answer to HEAD.
void frame_answer(Response&& response, const AnswerTo& request, std::string_view server,
                  std::string& head, std::string& body);

}  // namespace web
