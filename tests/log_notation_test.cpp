#include "tracing/log_notation.hpp"

#include <gtest/gtest.h>

namespace {

struct TextCase {
    std::string input;
    std::string shown;
};

TEST(LogNotation, EscapesControlsButShowsText) {
    const TextCase cases[] = {
        {"/api/status", "/api/status"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\xb7"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        {"\xc2\x85\xc2\x9b\xc2\xa0", "\\u0085\\u009b\xc2\xa0"},  // C1 controls; NBSP is text
        {"back\\slash \"quoted\"", "back\\\\slash \"quoted\""},
        {"bad \xff\xc3 utf8 \xed\xa0\x80", "bad \\xff\\xc3 utf8 \\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        std::string out;
        tracing::append_log_text(out, c.input);
        EXPECT_EQ(out, c.shown);
    }
}

TEST(LogNotation, GroupsFieldsByNameInOrderOfFirstAppearance) {
    web::Pairs pairs{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"q\"", "line\nfeed"}};
    EXPECT_EQ(tracing::format_fields(pairs),
              R"({"a": ["1", "3"], "b": ["2"], "q\"": ["line\nfeed"]})");
    EXPECT_EQ(tracing::format_fields(web::Pairs{}), "{}");
    std::vector<web::FormField> fields{{"model_id", "3"}, {"model_id", ""}};
    EXPECT_EQ(tracing::format_fields(fields), R"({"model_id": ["3", ""]})");
}

TEST(LogNotation, JsonIsCompactWithEveryControlEscaped) {
    auto document =
        nlohmann::json::parse("{\"b\": [1, 2.5, null], \"a\": \"x\\u007f\\u0085\\n\\u00e9\"}");
    EXPECT_EQ(tracing::format_json(document),
              "{\"a\":\"x\\u007f\\u0085\\n\xc3\xa9\",\"b\":[1,2.5,null]}");
}

TEST(LogNotation, ElapsedHasExactlyThreeDecimals) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.000"},       {0.0004, "0.000"},         {0.0016, "0.002"},
        {1.2345678, "1.235"}, {12345.6789, "12345.679"}, {-0.0001, "-0.000"},
        {-1.5, "-1.500"},     {42.0, "42.000"},
    };
    for (const auto& [seconds, shown] : cases) EXPECT_EQ(tracing::format_elapsed(seconds), shown);
}

}  // namespace
