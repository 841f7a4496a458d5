/*
 * Runs web::parse_multipart over bodies built by hand and compares each result as one line of
 * text. Small helpers write the parts and frame them with a fixed boundary; bodies with broken or
 * missing delimiters are spelled out in the cases. decode() parses a body and describe() turns the
 * form, or the reason for its refusal, into the string that the tables expect. Further tests cover
 * what such a line cannot show: that file content points into the body, and that very large bodies
 * are searched in linear time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/form.hpp"

namespace {

using namespace std::string_literals;

// body() and the cases spell "--XyZ" out themselves, so a change here has to be made there too.
constexpr std::string_view kBoundary = "XyZ";

// Ends without a line break, because the CRLF after a value belongs to the delimiter that follows.
// The name is inserted as it is, so a test that wants an escaped quote passes the backslash
// itself.
std::string field(const std::string& name, const std::string& value) {
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

std::string file(const std::string& name, const std::string& filename, const std::string& type,
                 const std::string& content) {
    // The filename parameter is written even when it is empty, since its presence is what makes
    // the part a file. An empty type leaves the Content-Type header out altogether.
    return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + content;
}

// A well-formed body: "--XyZ\r\n" part "\r\n--XyZ\r\n" part ... "\r\n--XyZ--\r\n".
std::string body(const std::vector<std::string>& parts) {
    std::string out;
    // The CRLF after each part is the start of the next delimiter, not content. With no parts at
    // all the result is just the closing "--XyZ--\r\n".
    for (const auto& part : parts) out += "--XyZ\r\n" + part + "\r\n";
    return out + "--XyZ--\r\n";
}

// A form as one line, to compare whole forms in tables: "a=1|b=2|f[a.png,image/png]=...".
std::string describe(const web::Form& form) {
    // Lists fields before files whatever their order in the body, so a file sent before a text
    // field still comes last in the line. Only the order within each group can be checked this
    // way.
    std::string out;
    for (const auto& f : form.fields) out += f.name + "=" + f.value + "|";
    for (const auto& f : form.files) {
        out += f.name + "[" + f.filename + "," + f.content_type + "]=";
        out += std::string(f.content) + "|";
    }
    return out;
}

// The form, or why there is none: "!malformed", "!too_many_parts", ...
std::string describe(const web::FormResult& result) {
    // There is no default case, so a status added to the enum reads as "!unknown" until it gets a
    // line here.
    switch (result.status) {
        case web::FormStatus::ok:
            return describe(result.form);
        case web::FormStatus::malformed:
            return "!malformed";
        case web::FormStatus::too_many_parts:
            return "!too_many_parts";
        case web::FormStatus::part_header_too_large:
            return "!part_header_too_large";
        case web::FormStatus::too_many_fields:
            return "!too_many_fields";
    }
    return "!unknown";
}

const std::string kMalformed = "!malformed";

std::string decode(std::string_view text, std::string_view boundary = kBoundary,
                   const web::FormLimits& limits = {}) {
    const web::FormResult result = web::parse_multipart(text, boundary, limits);
    // Checked on every call, so each case that expects a refusal also shows that no half-filled
    // form comes with it.
    if (result.status != web::FormStatus::ok) {
        EXPECT_TRUE(result.form.fields.empty() && result.form.files.empty());
    }
    return describe(result);
}

struct Case {
    const char* label;
    std::string body;
    std::string expected;  // describe() of the result
};

TEST(Multipart, DecodesWellFormedBodies) {
    const std::string a = field("a", "1");
    // Cases with a null byte in their content use the `s` literal, as a plain one would end at
    // that byte. The invalid UTF-8 case expects one U+FFFD for each bad byte of \xc0\xaf, hence
    // two of them. In the case of content ending in "\r\n--Xy", the search must give up that
    // partial match and still find the real delimiter right behind it.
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
        // The first delimiter is not at a line start: all before the close is preamble.
        {"delimiter not at a line start", "x--XyZ\r\n" + a + "\r\n--XyZ--", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.body), c.expected);
    }
}

TEST(Multipart, UndecodableBodiesAreMalformed) {
    const std::string a = field("a", "1");
    // Has no line break at its end, so that each case can decide what follows the header.
    const std::string cd = "Content-Disposition: form-data; name=\"a\"";
    // In the case of the shared empty line, the second CRLF already ends the headers, so none is
    // left to begin the delimiter; an empty value needs a third one. The nameless part comes after
    // a good one, which shows that a single bad part refuses the whole form.
    const Case cases[] = {
        {"empty body", "", kMalformed},
        {"no delimiter", "just some text", kMalformed},
        {"no close", "--XyZ\r\n" + a + "\r\n", kMalformed},
        {"no close, part runs to the end", "--XyZ\r\n" + a, kMalformed},
        {"broken first delimiter", "--XyZx\r\n" + a + "\r\n--XyZ--", kMalformed},
        {"broken later delimiter", "--XyZ\r\n" + a + "\r\n--XyZ-x\r\n" + a + "\r\n--XyZ--",
         kMalformed},
        {"delimiter line with bare LF", "--XyZ\n" + a + "\r\n--XyZ--", kMalformed},
        {"junk right after the close", "--XyZ\r\n" + a + "\r\n--XyZ--junk", kMalformed},
        {"headers without an empty line", "--XyZ\r\n" + cd + "\r\n--XyZ--", kMalformed},
        {"empty line shared with the delimiter", "--XyZ\r\n" + cd + "\r\n\r\n--XyZ--", kMalformed},
        {"delimiter among the headers", "--XyZ\r\n" + cd + "\r\n--XyZ\r\n\r\nv\r\n--XyZ--",
         kMalformed},
        {"part without headers", body({"\r\nv"}), kMalformed},
        {"part without Content-Disposition", body({"Content-Type: text/plain\r\n\r\nv"}),
         kMalformed},
        {"not form-data", body({"Content-Disposition: attachment; name=\"a\"\r\n\r\nv"}),
         kMalformed},
        {"nameless part spoils the form",
         body({a, "Content-Disposition: form-data; filename=\"x\"\r\n\r\nv"}), kMalformed},
        {"two dispositions", body({cd + "\r\n" + cd + "\r\n\r\nv"}), kMalformed},
        {"bare LF in headers", body({cd + "\nX-A: b\r\n\r\nv"}), kMalformed},
        {"bare CR in headers", body({cd + "\rX-A: b\r\n\r\nv"}), kMalformed},
        {"header without a colon", body({cd + "\r\nnonsense\r\n\r\nv"}), kMalformed},
        {"fold without a header", body({" folded\r\n" + cd + "\r\n\r\nv"}), kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.body), c.expected);
    }
}

TEST(Multipart, ValidatesTheBoundary) {
    // Frames the body with the very boundary it passes on, so a refusal can only come from the
    // boundary itself.
    const auto decode_with = [](const std::string& boundary) {
        return decode("--" + boundary + "\r\n" + field("a", "1") + "\r\n--" + boundary + "--",
                      boundary);
    };
    // With the 71 below, this pins the greatest length allowed, which is 70 characters.
    EXPECT_EQ(decode_with(std::string(70, 'b')), "a=1|");
    // Punctuation is accepted, and so is a blank within the boundary.
    EXPECT_EQ(decode_with("'()+_,-./:=? x"), "a=1|");
    EXPECT_EQ(decode_with(std::string(71, 'b')), kMalformed);
    EXPECT_EQ(decode_with(""), kMalformed);
    EXPECT_EQ(decode_with("a\rb"), kMalformed);
}

TEST(Multipart, FileContentPointsIntoTheBody) {
    // Has to outlive `form`, because the content of a file is a view into this string.
    const std::string text = body({file("f", "x.bin", "application/octet-stream", "DATA")});
    const auto form = web::parse_multipart(text, kBoundary).form;
    ASSERT_EQ(form.files.size(), 1u);
    const auto& part = form.files[0];
    EXPECT_EQ(part.content, "DATA");
    // Comparing addresses, not text, is what shows that the content was not copied.
    EXPECT_EQ(part.content.data(), text.data() + text.find("DATA"));
    // file() gives a pointer to the form's own element, valid only as long as the form is, and a
    // null pointer for a name that is not there.
    EXPECT_EQ(form.file("f"), &part);
    EXPECT_EQ(form.file("g"), nullptr);
}

TEST(Multipart, FirstFindsTheFirstValueOfAName) {
    // The body is a temporary that is gone after this statement, so only text fields, which hold
    // their own strings, may be read from the form afterwards.
    const auto form =
        web::parse_multipart(body({field("a", "1"), field("b", "2"), field("a", "3")}), kBoundary)
            .form;
    EXPECT_EQ(form.first("a"), "1");
    EXPECT_EQ(form.first("b"), "2");
    // Names are matched with their case. An absent name gives std::nullopt, which differs from a
    // field with an empty value.
    EXPECT_EQ(form.first("A"), std::nullopt);
}

// Every prefix of a valid body is either the whole form (once the close is in) or nothing.
TEST(Multipart, TruncationNeverGivesAPartialForm) {
    // Puts many kinds of cut into one body: within the preamble, a value that looks like the start
    // of a delimiter, the padding after a delimiter, and file content that ends in a CRLF of its
    // own.
    const std::string full = "pre\r\n--XyZ\r\n" + field("a", "1\r\n--Xy") + "\r\n--XyZ \r\n" +
                             file("f", "x.png", "image/png", "\x89PNG\r\n") + "\r\n--XyZ--\r\n";
    const std::string expected = decode(full);
    // Pinned first, because a body that failed as a whole would make every prefix agree with it.
    ASSERT_EQ(expected, "a=1\r\n--Xy|f[x.png,image/png]=\x89PNG\r\n|");
    std::size_t whole = 0;
    // Stops short of the full length, so the complete body is not counted among the prefixes.
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::string prefix = full.substr(0, n);  // own buffer, so ASan sees overreads
        const std::string got = decode(prefix);
        if (got != kMalformed) ++whole;
        EXPECT_TRUE(got == kMalformed || got == expected) << "prefix of " << n << " bytes: " << got;
    }
    // One byte more and the prefix ends in a lone CR after the close, which is refused again.
    EXPECT_EQ(whole, 1u);  // only the prefix that ends right after "--XyZ--"
}

TEST(Multipart, LimitsAreReportedAsSuch) {
    const std::string one_a = field("a", "1"), two_b = field("b", "2"), three_c = field("c", "3");
    const std::string three = body({one_a, two_b, three_c});
    const std::string header = "Content-Disposition: form-data; name=\"a\"\r\n";
    const std::string one = body({header + "\r\n1"});
    // Never reaches the empty line that ends the headers. Its block is 142 bytes long, 42 of the
    // header and 100 of filler, so it outgrows a limit of 64 but stays within 1000.
    const std::string endless = "--XyZ\r\n" + header + std::string(100, 'x');
    // Each case sets one limit and leaves the others at their defaults. The header limit counts
    // the lines with their CRLFs but not the empty line after them: 42 bytes pass at a limit of 42
    // and fail at 41. The body that breaks after its third part still reports too many parts, so
    // the limit is applied before the rest is read.
    const struct {
        const char* label;
        std::string body;
        web::FormLimits limits;
        std::string expected;
    } cases[] = {
        {"parts up to the limit", three, {.max_parts = 3}, "a=1|b=2|c=3|"},
        {"a part too many", three, {.max_parts = 2}, "!too_many_parts"},
        {"a part too many, body broken later",
         "--XyZ\r\n" + one_a + "\r\n--XyZ\r\n" + two_b + "\r\n--XyZ\r\n" + three_c + "\r\n--XyZ-x",
         {.max_parts = 2},
         "!too_many_parts"},
        {"header block at the limit", one, {.max_part_header_bytes = header.size()}, "a=1|"},
        {"header block a byte over",
         one,
         {.max_part_header_bytes = header.size() - 1},
         "!part_header_too_large"},
        // A header block that never ends is too large once it outgrows the limit...
        {"endless header block", endless, {.max_part_header_bytes = 64}, "!part_header_too_large"},
        // ...and merely truncated while it is still within it.
        {"truncated header block", endless, {.max_part_header_bytes = 1000}, kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.body, kBoundary, c.limits), c.expected);
    }
}

// These run in well under a second when the search is linear; a quadratic one would not finish.
TEST(Multipart, LargeBodiesDecodeInLinearTime) {
    // 20 MiB, or 20,971,520 bytes.
    const std::size_t size = 20u << 20;
    EXPECT_EQ(decode(std::string(size, 'a')), kMalformed);
    // Every byte could be the start of a delimiter's CRLF, so a search that starts over at each
    // candidate has the most to do.
    EXPECT_EQ(decode(std::string(size, '\r')), kMalformed);

    std::string near_misses;
    // The loop below adds 14 bytes at a time and overshoots by fewer than that, so the 64 spare
    // bytes save a reallocation.
    near_misses.reserve(size + 64);
    while (near_misses.size() < size) near_misses += "\r\n--XyY\r\n--Xy\r";
    // One near miss differs from the delimiter only in its last letter, the other breaks off at a
    // CR that may itself begin a new delimiter.
    const std::string text = body({file("f", "big", "", near_misses)});
    const auto form = web::parse_multipart(text, kBoundary).form;
    ASSERT_EQ(form.files.size(), 1u);
    EXPECT_EQ(form.files[0].content.size(), near_misses.size());
}

}  // namespace
