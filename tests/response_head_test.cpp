// The status line and header block the connection writes before a body.

#include "web/response_head.hpp"

#include <gtest/gtest.h>

namespace {

struct HeadCase {
    const char* name;
    web::Response response;
    web::Framing framing;
    const char* expected;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

web::Response with(unsigned status, std::string reason, web::Pairs headers) {
    web::Response response;
    response.status = status;
    response.reason = std::move(reason);
    response.headers = std::move(headers);
    return response;
}

web::Response typed(web::Response response) {
    response.content_type = "application/json";
    return response;
}

// Seventy headers; every seventh, from the fourth, is one the connection owns or cannot write.
web::Pairs many_headers() {
    web::Pairs headers;
    for (int i = 0; i < 70; ++i) {
        const std::string name = "X-" + std::to_string(i);
        if (i % 7 != 3) {
            headers.emplace_back(name, "v");
        } else if (i % 2 == 0) {
            headers.emplace_back("Date", "owned");
        } else {
            headers.emplace_back(name, "line\nbreak");
        }
    }
    return headers;
}

class ResponseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHead, IsWrittenExactly) {
    const auto& c = GetParam();
    std::string out = "kept:";
    web::append_response_head(out, c.response, c.framing);
    EXPECT_EQ(out, std::string("kept:") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseHead,
    ::testing::Values(
        HeadCase{"http11_keep_alive",
                 with(200, "", {{"Content-Type", "application/json"}}),
                 {11, true, 38, "S", "D"},
                 "HTTP/1.1 200 OK\r\nServer: S\r\nDate: D\r\nContent-Type: application/json\r\n"
                 "Content-Length: 38\r\n\r\n"},
        // A literal Content-Type leads the response's headers; a header of that name, in any
        // case, stands in its place.
        HeadCase{"static_content_type",
                 typed(with(200, "", {{"X-A", "1"}})),
                 {11, true, 38, "S", "D"},
                 "HTTP/1.1 200 OK\r\nServer: S\r\nDate: D\r\nContent-Type: application/json\r\n"
                 "X-A: 1\r\nContent-Length: 38\r\n\r\n"},
        HeadCase{"content_type_header_replaces_the_static_one",
                 typed(with(200, "", {{"X-A", "1"}, {"content-type", "text/plain"}})),
                 {11, true, 2, "", ""},
                 "HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-type: text/plain\r\nContent-Length: "
                 "2\r\n\r\n"},
        HeadCase{"http11_close_with_own_reason",
                 with(404, "NOT FOUND", {}),
                 {11, false, 0, "S", ""},
                 "HTTP/1.1 404 NOT FOUND\r\nServer: S\r\nContent-Length: 0\r\nConnection: "
                 "close\r\n\r\n"},
        HeadCase{"http10_keep_alive",
                 with(200, "", {}),
                 {10, true, 5, "", ""},
                 "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"},
        HeadCase{
            "http10_close",
            with(405, "", {{"Allow", "GET, HEAD"}}),
            {10, false, 1, "", ""},
            "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 1\r\n\r\n"},
        // A header that could end the block early and start an answer of its own is left out,
        // as are the connection's own headers and a reason that would break the status line.
        HeadCase{"unsafe_and_owned_headers_left_out",
                 with(200, "OK\r\nX-Forged: 1",
                      {{"X-A", "1\r\n\r\nHTTP/1.1 200 OK"},
                       {"X-B", std::string("a\0b", 3)},
                       {"Bad Name", "v"},
                       {"content-length", "99"},
                       {"Connection", "upgrade"},
                       {"X-C", "kept"}}),
                 {11, true, 2, "", ""},
                 "HTTP/1.1 200 OK\r\nX-C: kept\r\nContent-Length: 2\r\n\r\n"},
        // Beyond the headers whose verdict is remembered, each is judged as it is written.
        HeadCase{"many_headers",
                 with(204, "", many_headers()),
                 {11, true, 0, "", ""},
                 [] {
                     static const std::string head = [] {
                         std::string text = "HTTP/1.1 204 No Content\r\n";
                         for (int i = 0; i < 70; ++i) {
                             if (i % 7 != 3) text += "X-" + std::to_string(i) + ": v\r\n";
                         }
                         return text + "Content-Length: 0\r\n\r\n";
                     }();
                     return head.c_str();
                 }()},
        HeadCase{"status_out_of_range_is_500",
                 with(42, "", {}),
                 {11, true, 0, "", ""},
                 "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace

namespace {

// A value is dropped for a CR, LF or NUL wherever it stands, and kept for the bytes next to
// them (and the same with the high bit set), which a check of eight bytes at a time could
// mistake for them.
TEST(ResponseHeadValues, ThoseThatWouldBreakTheirLineAreDroppedAtAnyPlace) {
    const web::Framing framing{11, true, 0, "", ""};
    const auto head_of = [&](const std::string& value) {
        std::string out;
        web::append_response_head(out, with(200, "", {{"X-V", value}}), framing);
        return out;
    };
    const std::string dropped = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t size = 1; size <= 19; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (const char breaking : {'\r', '\n', '\0'}) {
                std::string value(size, 'v');
                value[at] = breaking;
                EXPECT_EQ(head_of(value), dropped)
                    << "byte " << int(breaking) << " at " << at << " of " << size;
            }
            for (const char near :
                 {'\x01', '\x09', '\x0b', '\x0c', '\x0e', '\x8a', '\x8d', '\x80'}) {
                std::string value(size, 'v');
                value[at] = near;
                EXPECT_EQ(head_of(value),
                          "HTTP/1.1 200 OK\r\nX-V: " + value + "\r\nContent-Length: 0\r\n\r\n")
                    << "byte " << int(near) << " at " << at << " of " << size;
            }
        }
    }
}

}  // namespace
