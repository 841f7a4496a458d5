#include "tracing/log_notation.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "shell/console/console_log.hpp"
#include "shell/console/printable.hpp"
#include "tracing/json_text.hpp"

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
        // Right-to-left override, line separator and isolates; their neighbours are text.
        {"a\xe2\x80\xae"
         "b\xe2\x80\xa8",
         "a\\u202eb\\u2028"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        std::string out;
        console::append_printable(out, c.input);
        EXPECT_EQ(out, c.shown);
    }
}

// Plain text is copied in runs, word by word, and a long text slice by slice: a character to
// escape is found wherever it falls, within a word, across the end of one or of a slice, and
// written alike into a string and straight into a record.
TEST(LogNotation, FindsWhatItEscapesAtEveryPlace) {
    struct Case {
        std::string input, plain, quoted;
    };
    const Case cases[] = {
        {std::string(1, '\0'), "\\x00", "\\x00"},
        {"\x1f", "\\x1f", "\\x1f"},
        {" ~", " ~", " ~"},  // the ends of the plain range
        {"\x7f", "\\x7f", "\\x7f"},
        {"\\", "\\\\", "\\\\"},
        {"\"", "\"", "\\\""},
        {"\xff", "\\xff", "\\xff"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"\xc2\x85", "\\u0085", "\\u0085"},
        {"\xe2\x80\xae", "\\u202e", "\\u202e"},
    };
    std::vector<std::size_t> places;
    for (std::size_t p = 0; p <= 17; ++p) places.push_back(p);
    for (std::size_t p = 250; p <= 260; ++p) places.push_back(p);  // around a slice's end
    std::vector<std::string> records;
    const console::Console record_console{
        console::whole_deliveries([&](std::string_view r) { records.emplace_back(r); }),
        [] { return console::TimePoint{}; }, [](std::time_t) { return 0L; }};
    for (const Case& c : cases) {
        for (const std::size_t place : places) {
            // Plain text before the character, or a tab first, after which the text goes
            // slice by slice from its start.
            for (const std::string lead : {"", "\t"}) {
                SCOPED_TRACE(c.plain + " at " + std::to_string(place) +
                             (lead.empty() ? "" : " after a tab"));
                const std::string shown_lead = lead.empty() ? "" : "\\t";
                const std::string text =
                    lead + std::string(place, 'a') + c.input + std::string(9, 'b');
                const std::string before = shown_lead + std::string(place, 'a'), after(9, 'b');
                std::string plain, quoted;
                console::append_printable(plain, text);
                console::append_printable(quoted, text, true);
                EXPECT_EQ(plain, before + c.plain + after);
                EXPECT_EQ(quoted, before + c.quoted + after);
                records.clear();
                record_console.write(console::Composed(
                    [&](console::RecordText& out) { console::append_printable(out, text); }));
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0], "\n[1970-01-01T00:00:00.000+00:00] " + plain + "\n");
            }
        }
    }
}

// Every character that can reorder or break a terminal's line, in all three places request
// text is shown: plain, quoted in the field notation, and in the JSON line.
TEST(LogNotation, EscapesEveryLayoutControl) {
    std::vector<char32_t> points;
    for (char32_t p = 0x2028; p <= 0x202E; ++p) points.push_back(p);
    for (char32_t p = 0x2066; p <= 0x2069; ++p) points.push_back(p);
    for (const char32_t point : points) {
        const std::string utf8{static_cast<char>(0xE0 | (point >> 12)),
                               static_cast<char>(0x80 | ((point >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (point & 0x3F))};
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
        SCOPED_TRACE(escape);
        std::string plain;
        console::append_printable(plain, "<" + utf8 + ">");
        EXPECT_EQ(plain, "<" + std::string(escape) + ">");
        EXPECT_EQ(tracing::format_fields(web::Pairs{{utf8, utf8}}),
                  "{\"" + std::string(escape) + "\": [\"" + escape + "\"]}");
        EXPECT_EQ(tracing::JsonText::parse("{\"" + utf8 + "\": \"" + utf8 + "\"}").str(),
                  "{\"" + std::string(escape) + "\":\"" + escape + "\"}");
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

TEST(LogNotation, ElapsedHasExactlyThreeDecimals) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.000"},       {0.0004, "0.000"},         {0.0016, "0.002"},
        {1.2345678, "1.235"}, {12345.6789, "12345.679"}, {-0.0001, "-0.000"},
        {-1.5, "-1.500"},     {42.0, "42.000"},
    };
    for (const auto& [seconds, shown] : cases) EXPECT_EQ(tracing::format_elapsed(seconds), shown);
}

// A span in nanoseconds reads as its seconds as a double do, at the half milliseconds (exact,
// and a nanosecond either side), at the edge of the integer path, below zero and at random.
TEST(LogNotation, ElapsedNanosecondsReadAsTheirSecondsDo) {
    std::vector<std::int64_t> spans{0,
                                    1,
                                    499'999,
                                    500'000,
                                    500'001,
                                    1'500'000,
                                    2'500'000,
                                    62'500'000,
                                    999'999'999,
                                    1'000'500'000,
                                    -1,
                                    -500'000,
                                    -1'500'000,
                                    999'999'999'999'999,
                                    1'000'000'000'000'000,
                                    4'503'599'627'370'496'000,
                                    INT64_MAX,
                                    INT64_MIN};
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 200'000; ++i) {
        state = state * 6364136223846793005 + 1442695040888963407;
        const auto r = static_cast<std::int64_t>(state >> 1);
        // Mostly requests' lengths (up to a minute), near a half millisecond or not.
        std::int64_t span = r % 60'000'000'000;
        if (i % 3 == 0) span = span / 1'000'000 * 1'000'000 + 500'000 + (r % 3 - 1);
        if (i % 17 == 0) span = r;
        spans.push_back(span);
    }
    for (const std::int64_t span : spans) {
        const std::chrono::nanoseconds elapsed{span};
        ASSERT_EQ(tracing::format_elapsed(elapsed),
                  tracing::format_elapsed(std::chrono::duration<double>(elapsed).count()))
            << span << " ns";
    }
}

}  // namespace
