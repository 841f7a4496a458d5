#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/form.hpp"
#include "web/utf8.hpp"

namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a body that decodes.
Fields fields_of(const web::FormResult& result) {
    EXPECT_EQ(result.status, web::FormStatus::ok);
    Fields out;
    for (const auto& f : result.form.fields) out.emplace_back(f.name, f.value);
    return out;
}

struct UrlencodedCase {
    std::string body;
    Fields expected;
};

TEST(Urlencoded, DecodesBodies) {
    const UrlencodedCase cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"&", {}},
        {"a&b=", {{"a", ""}, {"b", ""}}},
        {"=x&=", {{"", "x"}, {"", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d%20e++", {{"a b", "c d e  "}}},
        {"%2B=%26%3D%25", {{"+", "&=%"}}},
        {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},
        {"n=%C3%A9%e2%82%ac", {{"n", "\xC3\xA9\xE2\x82\xAC"}}},
        {"z=%00", {{"z", "\0"s}}},
        // Raw bytes outside the query grammar, as `curl -d` sends them, are taken as they are.
        {"a=b c&q=x#y\"<>", {{"a", "b c"}, {"q", "x#y\"<>"}}},
        {"n=\xC3\xA9", {{"n", "\xC3\xA9"}}},
        // Invalid UTF-8, escaped or raw, in names and values.
        {"%FF=%C0%AF&v=\xFF",
         {{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"v", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(fields_of(web::parse_urlencoded(c.body)), c.expected);
    }
}

// A fuzzing find: Boost 1.81's parse_query measures its input with strlen, so a body that is
// a view into larger text must not see the text after it.
TEST(Urlencoded, BodyInsideOtherText) {
    const std::string text = "a=1&b=2&c=3";
    const auto view = [&](std::size_t n) { return std::string_view(text.data(), n); };
    EXPECT_EQ(fields_of(web::parse_urlencoded(view(0))), Fields{});
    EXPECT_EQ(fields_of(web::parse_urlencoded(view(3))), (Fields{{"a", "1"}}));
    EXPECT_EQ(fields_of(web::parse_urlencoded(view(6))), (Fields{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(fields_of(web::parse_urlencoded(view(5))), (Fields{{"a", "1"}, {"b", ""}}));
}

TEST(Urlencoded, MalformedEscapeMakesTheBodyMalformed) {
    for (const char* body : {"a=%zz", "a=1&b=%4", "a=%", "%g0=1", "a=1&b=2%", "a b=%x1"}) {
        SCOPED_TRACE(body);
        const auto [status, form] = web::parse_urlencoded(body);
        EXPECT_EQ(status, web::FormStatus::malformed);
        EXPECT_TRUE(form.fields.empty());
        EXPECT_TRUE(form.files.empty());
    }
}

TEST(Urlencoded, FieldsBeyondTheLimitAreReportedAsSuch) {
    auto body_of = [](std::size_t fields) {
        std::string body;
        for (std::size_t i = 0; i < fields; ++i) body += "f" + std::to_string(i) + "=&";
        return body;
    };
    EXPECT_EQ(fields_of(web::parse_urlencoded(body_of(1000))).size(), 1000u);
    // Empty pieces are no fields, so they do not count.
    EXPECT_EQ(fields_of(web::parse_urlencoded(body_of(1000) + std::string(5000, '&'))).size(),
              1000u);
    EXPECT_EQ(fields_of(web::parse_urlencoded(body_of(3), {.max_fields = 3})).size(), 3u);
    const struct {
        std::size_t fields;
        web::FormLimits limits;
    } over[] = {{1001, {}}, {160000, {}}, {4, {.max_fields = 3}}};
    for (const auto& c : over) {
        SCOPED_TRACE(c.fields);
        const auto [status, form] = web::parse_urlencoded(body_of(c.fields), c.limits);
        EXPECT_EQ(status, web::FormStatus::too_many_fields);
        EXPECT_TRUE(form.fields.empty());
    }
}

TEST(Urlencoded, FirstFindsTheFirstValueOfAName) {
    const auto form = web::parse_urlencoded("a=1&b=2&a=3").form;
    EXPECT_EQ(form.first("a"), "1");
    EXPECT_EQ(form.first("b"), "2");
    EXPECT_EQ(form.first("c"), std::nullopt);
    EXPECT_EQ(form.file("a"), nullptr);
}

// sanitize_utf8, which both form decoders run text through.

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
    std::string input;
    std::string expected;
};

TEST(Utf8, KeepsValidText) {
    for (const std::string& text :
         {""s, "plain ascii\0\x7F"s, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s, "\xC2\x80\xDF\xBF"s,
          "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"s,
          "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s}) {
        EXPECT_EQ(web::sanitize_utf8(text), text);
    }
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
    const std::string r = R;
    const Utf8Case cases[] = {
        {"\x80", r},
        {"\xBF\x80", r + r},
        {"a\xC3", "a" + r},
        {"\xC2\x7F", r + "\x7F"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xF0\x80\x80\xAF", r + r + r + r},  // overlong four-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80\xFF\xFE", r + r + r + r},
        {"\xE2\x82", r},  // truncated: one replacement for the lot
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        // The example the Unicode standard gives for this practice.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const std::string once = web::sanitize_utf8(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(web::sanitize_utf8(once), once);
    }
}

}  // namespace
