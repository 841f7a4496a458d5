#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/form.hpp"
#include "web/http_error.hpp"

namespace {

using namespace std::string_literals;

constexpr std::string_view kBoundary = "XyZ";

std::string field(const std::string& name, const std::string& value) {
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

std::string file(const std::string& name, const std::string& filename, const std::string& type,
                 const std::string& content) {
    return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + content;
}

// A well-formed body: "--XyZ\r\n" part "\r\n--XyZ\r\n" part ... "\r\n--XyZ--\r\n".
std::string body(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += "--XyZ\r\n" + part + "\r\n";
    return out + "--XyZ--\r\n";
}

// A form as one line, to compare whole forms in tables: "a=1|b=2|f[a.png,image/png]=...".
std::string describe(const web::Form& form) {
    std::string out;
    for (const auto& f : form.fields) out += f.name + "=" + f.value + "|";
    for (const auto& f : form.files) {
        out += f.name + "[" + f.filename + "," + f.content_type + "]=";
        out += std::string(f.content) + "|";
    }
    return out;
}

std::string decode(std::string_view text, std::string_view boundary = kBoundary) {
    return describe(web::parse_multipart(text, boundary));
}

struct Case {
    const char* label;
    std::string body;
    std::string expected;  // describe() of the form; empty for an undecodable body
};

TEST(Multipart, DecodesWellFormedBodies) {
    const std::string a = field("a", "1");
    const Case cases[] = {
        {"one field", body({a}), "a=1|"},
        {"unquoted name", body({"Content-Disposition: form-data; name=a\r\n\r\n1"}), "a=1|"},
        {"empty value", body({field("a", "")}), "a=|"},
        {"repeats keep order", body({a, field("b", "2"), field("a", "3")}), "a=1|b=2|a=3|"},
        {"names match exactly", body({field("A", "1"), field("a ", "2")}), "A=1|a =2|"},
        {"text and files", body({file("f", "x.png", "image/png", "PNG"), a}),
         "a=1|f[x.png,image/png]=PNG|"},
        {"empty filename is a file", body({file("f", "", "", "")}), "f[,]=|"},
        {"filename before name",
         body({"Content-Disposition: form-data; filename=\"x\"; name=\"f\"\r\n\r\nX"}), "f[x,]=X|"},
        {"separators inside a quoted filename", body({file("f", "a;b=c.png", "", "X")}),
         "f[a;b=c.png,]=X|"},
        {"filename=\"name=...\" does not name the part",
         body({"Content-Disposition: form-data; filename=\"name=evil\"; name=\"f\"\r\n\r\nX"}),
         "f[name=evil,]=X|"},
        {"escaped quote in a name", body({field(R"(say \"hi\")", "1")}), "say \"hi\"=1|"},
        {"header and parameter names in any case",
         body({"CONTENT-disposition: Form-Data; NAME=\"a\"; FileName=\"F\"\r\n"
               "content-TYPE: text/plain\r\n\r\n1"}),
         "a[F,text/plain]=1|"},
        {"other headers ignored",
         body({"X-Extra: 1\r\nContent-Disposition: form-data; name=\"a\"\r\n"
               "Content-Transfer-Encoding: binary\r\n\r\n1"}),
         "a=1|"},
        {"folded header", body({"Content-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\n1"}),
         "a=1|"},
        {"folded ignored header",
         body({"X-A: 1\r\n 2\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"}), "a=1|"},
        {"preamble and epilogue", "preamble\r\n--XyZ\r\n" + a + "\r\n--XyZ--\r\nepilogue\r\n--XyZ",
         "a=1|"},
        {"preamble mentioning the boundary", "x--XyZ\r\n-XyZ\r\n\r\n--XyZ\r\n" + a + "\r\n--XyZ--",
         "a=1|"},
        {"epilogue right after the close's CRLF", body({a}) + "junk", "a=1|"},
        {"no CRLF after the close", "--XyZ\r\n" + a + "\r\n--XyZ--", "a=1|"},
        {"padding after delimiters", "--XyZ \t\r\n" + a + "\r\n--XyZ-- \t\r\n", "a=1|"},
        {"padding after a close without CRLF", "--XyZ\r\n" + a + "\r\n--XyZ--  ", "a=1|"},
        {"binary content with CR, LF and near-delimiters",
         body({file("f", "b", "", "\r\n\r\n--XyQ\r\n--Xy\0\r\r\n-\r\n--xyz--XyZ\r"s)}),
         "f[b,]=\r\n\r\n--XyQ\r\n--Xy\0\r\r\n-\r\n--xyz--XyZ\r|"s},
        {"content ending in a delimiter prefix", body({file("f", "b", "", "\r\n--Xy")}),
         "f[b,]=\r\n--Xy|"},
        {"invalid UTF-8 in text becomes U+FFFD", body({field("n\xff", "v\xc0\xaf!")}),
         "n\xEF\xBF\xBD=v\xEF\xBF\xBD\xEF\xBF\xBD!|"},
        {"file content is left alone", body({file("f", "b", "", "\xff\xfe")}), "f[b,]=\xff\xfe|"},
        {"no parts at all", "--XyZ--\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.body), c.expected);
    }
}

TEST(Multipart, UndecodableBodiesGiveAnEmptyForm) {
    const std::string a = field("a", "1");
    const std::string cd = "Content-Disposition: form-data; name=\"a\"";
    const Case cases[] = {
        {"empty body", "", ""},
        {"no delimiter", "just some text", ""},
        {"delimiter not at a line start", "x--XyZ\r\n" + a + "\r\n--XyZ--", ""},
        {"no close", "--XyZ\r\n" + a + "\r\n", ""},
        {"no close, part runs to the end", "--XyZ\r\n" + a, ""},
        {"broken first delimiter", "--XyZx\r\n" + a + "\r\n--XyZ--", ""},
        {"broken later delimiter", "--XyZ\r\n" + a + "\r\n--XyZ-x\r\n" + a + "\r\n--XyZ--", ""},
        {"delimiter line with bare LF", "--XyZ\n" + a + "\r\n--XyZ--", ""},
        {"junk right after the close", "--XyZ\r\n" + a + "\r\n--XyZ--junk", ""},
        {"headers without an empty line", "--XyZ\r\n" + cd + "\r\n--XyZ--", ""},
        {"empty line shared with the delimiter", "--XyZ\r\n" + cd + "\r\n\r\n--XyZ--", ""},
        {"delimiter among the headers", "--XyZ\r\n" + cd + "\r\n--XyZ\r\n\r\nv\r\n--XyZ--", ""},
        {"part without headers", body({"\r\nv"}), ""},
        {"part without Content-Disposition", body({"Content-Type: text/plain\r\n\r\nv"}), ""},
        {"not form-data", body({"Content-Disposition: attachment; name=\"a\"\r\n\r\nv"}), ""},
        {"nameless part spoils the form",
         body({a, "Content-Disposition: form-data; filename=\"x\"\r\n\r\nv"}), ""},
        {"two dispositions", body({cd + "\r\n" + cd + "\r\n\r\nv"}), ""},
        {"bare LF in headers", body({cd + "\nX-A: b\r\n\r\nv"}), ""},
        {"bare CR in headers", body({cd + "\rX-A: b\r\n\r\nv"}), ""},
        {"header without a colon", body({cd + "\r\nnonsense\r\n\r\nv"}), ""},
        {"fold without a header", body({" folded\r\n" + cd + "\r\n\r\nv"}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.body), c.expected);
    }
}

TEST(Multipart, ValidatesTheBoundary) {
    const auto decode_with = [](const std::string& boundary) {
        return decode("--" + boundary + "\r\n" + field("a", "1") + "\r\n--" + boundary + "--",
                      boundary);
    };
    EXPECT_EQ(decode_with(std::string(70, 'b')), "a=1|");
    EXPECT_EQ(decode_with("'()+_,-./:=? x"), "a=1|");
    EXPECT_EQ(decode_with(std::string(71, 'b')), "");
    EXPECT_EQ(decode_with(""), "");
    EXPECT_EQ(decode_with("a\rb"), "");
}

TEST(Multipart, FileContentPointsIntoTheBody) {
    const std::string text = body({file("f", "x.bin", "application/octet-stream", "DATA")});
    const auto form = web::parse_multipart(text, kBoundary);
    ASSERT_EQ(form.files.size(), 1u);
    const auto& part = form.files[0];
    EXPECT_EQ(part.content, "DATA");
    EXPECT_EQ(part.content.data(), text.data() + text.find("DATA"));
    EXPECT_EQ(form.file("f"), &part);
    EXPECT_EQ(form.file("g"), nullptr);
}

TEST(Multipart, FirstFindsTheFirstValueOfAName) {
    const auto form =
        web::parse_multipart(body({field("a", "1"), field("b", "2"), field("a", "3")}), kBoundary);
    EXPECT_EQ(form.first("a"), "1");
    EXPECT_EQ(form.first("b"), "2");
    EXPECT_EQ(form.first("A"), std::nullopt);
}

// Every prefix of a valid body is either the whole form (once the close is in) or nothing.
TEST(Multipart, TruncationNeverGivesAPartialForm) {
    const std::string full = "pre\r\n--XyZ\r\n" + field("a", "1\r\n--Xy") + "\r\n--XyZ \r\n" +
                             file("f", "x.png", "image/png", "\x89PNG\r\n") + "\r\n--XyZ--\r\n";
    const std::string expected = decode(full);
    ASSERT_EQ(expected, "a=1\r\n--Xy|f[x.png,image/png]=\x89PNG\r\n|");
    std::size_t whole = 0;
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::string prefix = full.substr(0, n);  // own buffer, so ASan sees overreads
        const std::string got = decode(prefix);
        if (!got.empty()) ++whole;
        EXPECT_TRUE(got.empty() || got == expected) << "prefix of " << n << " bytes: " << got;
    }
    EXPECT_EQ(whole, 1u);  // only the prefix that ends right after "--XyZ--"
}

web::HttpError limit_error(std::string_view text, const web::FormLimits& limits) {
    try {
        web::parse_multipart(text, kBoundary, limits);
    } catch (const web::HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError thrown";
    return web::HttpError(0, "");
}

TEST(Multipart, LimitsThrowPayloadTooLarge) {
    const std::string three = body({field("a", "1"), field("b", "2"), field("c", "3")});
    EXPECT_EQ(decode(three), "a=1|b=2|c=3|");
    EXPECT_EQ(describe(web::parse_multipart(three, kBoundary, {.max_parts = 3})), "a=1|b=2|c=3|");
    const auto parts = limit_error(three, {.max_parts = 2});
    EXPECT_EQ(parts.status(), 413u);
    EXPECT_NE(parts.description().find("more than 2 parts"), std::string::npos);

    const std::string header = "Content-Disposition: form-data; name=\"a\"\r\n";
    const std::string one = body({header + "\r\n1"});
    const web::FormLimits exact{.max_part_header_bytes = header.size()};
    EXPECT_EQ(describe(web::parse_multipart(one, kBoundary, exact)), "a=1|");
    const auto big = limit_error(one, {.max_part_header_bytes = header.size() - 1});
    EXPECT_EQ(big.status(), 413u);
    EXPECT_NE(big.description().find("header block"), std::string::npos);

    // A header block that never ends is too large once it outgrows the limit...
    const std::string endless = "--XyZ\r\n" + header + std::string(100, 'x');
    EXPECT_EQ(limit_error(endless, {.max_part_header_bytes = 64}).status(), 413u);
    // ...and merely truncated while it is still within it.
    EXPECT_EQ(describe(web::parse_multipart(endless, kBoundary, {.max_part_header_bytes = 1000})),
              "");
}

// These run in well under a second when the search is linear; a quadratic one would not finish.
TEST(Multipart, LargeBodiesDecodeInLinearTime) {
    const std::size_t size = 20u << 20;
    EXPECT_EQ(decode(std::string(size, 'a')), "");
    EXPECT_EQ(decode(std::string(size, '\r')), "");

    std::string near_misses;
    near_misses.reserve(size + 64);
    while (near_misses.size() < size) near_misses += "\r\n--XyY\r\n--Xy\r";
    const std::string text = body({file("f", "big", "", near_misses)});
    const auto form = web::parse_multipart(text, kBoundary);
    ASSERT_EQ(form.files.size(), 1u);
    EXPECT_EQ(form.files[0].content.size(), near_misses.size());
}

}  // namespace
