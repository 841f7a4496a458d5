/*
 * Checks how a header value is split into a lower-cased leading value and a list of parameters,
 * and how a parameter is then looked up by name. A table drives the parser through well-formed,
 * quoted and malformed texts, and a second test covers the lookup.
 */
#include "web/header_params.hpp"

#include <gtest/gtest.h>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Expected outcome for one text; params lists the pairs in the order they were sent.
struct Case {
    const char* text;
    const char* value;
    Params params;
};

TEST(HeaderParams, ParsesValuesAndParameters) {
    const Case cases[] = {
        {"", "", {}},
        {"text/plain", "text/plain", {}},
        {"  Multipart/Form-Data ; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
        {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
        {"multipart/form-data;boundary=----x--", "multipart/form-data", {{"boundary", "----x--"}}},
        {"form-data; name=\"a\"; filename=\"b.png\"",
         "form-data",
         {{"name", "a"}, {"filename", "b.png"}}},
        // Parameters keep the order sent; only their names are lower-cased.
        {"form-data; FileName=\"B.PNG\"; NAME=Ab",
         "form-data",
         {{"filename", "B.PNG"}, {"name", "Ab"}}},
        {"form-data; filename=\"a;b=c.png\"; name=f",
         "form-data",
         {{"filename", "a;b=c.png"}, {"name", "f"}}},
        {R"(form-data; name="say \"hi\"")", "form-data", {{"name", "say \"hi\""}}},
        {R"(form-data; name="a\\b")", "form-data", {{"name", "a\\b"}}},
        // A backslash before anything else stays, as browsers send Windows paths unescaped.
        {R"(form-data; filename="C:\dir\a.png")", "form-data", {{"filename", R"(C:\dir\a.png)"}}},
        {"form-data; filename=\"\"", "form-data", {{"filename", ""}}},
        {"form-data;\tname = \t value with blanks \t; x=1",
         "form-data",
         {{"name", "value with blanks"}, {"x", "1"}}},
        {"form-data; name = \"q\" ; x=1", "form-data", {{"name", "q"}, {"x", "1"}}},
        {"a; flag; b=", "a", {{"flag", ""}, {"b", ""}}},
        // Malformed pieces are skipped or cut short, never fatal.
        {"a;;; =orphan; b=1;", "a", {{"b", "1"}}},
        {"a; b=\"unterminated; c=2", "a", {{"b", "unterminated; c=2"}}},
        {"a; b=\"x\"junk; c=2", "a", {{"b", "x"}, {"c", "2"}}},
        {"a; b=\"x\\", "a", {{"b", "x\\"}}},
        {";b=1", "", {{"b", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = web::parse_header_value(c.text);
        EXPECT_EQ(parsed.value, c.value);
        // Compares the whole list, so a missing, extra or reordered pair fails too. For "a; flag;
        // b=" both names must be there with empty values: a parameter without "=" is kept, while
        // "=orphan", which has no name, is dropped.
        EXPECT_EQ(parsed.params, c.params);
    }
}

// The lookup ignores the case of the name asked for, matches whole names only ("nam" does not find
// "name") and returns the first of two equal names. A missing name gives std::nullopt, which keeps
// it distinct from a parameter that is present but empty.
TEST(HeaderParams, ParamFindsTheFirstOfAName) {
    const auto parsed = web::parse_header_value("form-data; name=a; filename=f; name=b");
    EXPECT_EQ(parsed.param("name"), "a");
    EXPECT_EQ(parsed.param("filename"), "f");
    EXPECT_EQ(parsed.param("NAME"), "a");
    EXPECT_EQ(parsed.param("nam"), std::nullopt);
    // "name" must not be found inside "filename".
    EXPECT_EQ(web::parse_header_value("form-data; filename=f").param("name"), std::nullopt);
}

}  // namespace
