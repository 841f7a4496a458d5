// The json line's text, checked against the way it was first made: a document tree parsed with
// a depth limit, printed compact with sorted names, then DEL, C1 and layout controls escaped.
// Every input must give exactly the same text, or the same refusal.

#include "tracing/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "web/http_error.hpp"
#include "shell/console/printable.hpp"
#include "web/utf8.hpp"

namespace {

using namespace std::string_literals;

// The reference: "error: <description>" for a refused body.
std::string through_document(const std::string& body) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(
            body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                // The depth is the number of containers around a value. A 1 inside 512 arrays
                // arrives with depth 512 and passes, inside 513 it is refused. An empty array as
                // the 513th level has depth 512 itself and still passes. Throwing here stops the
                // parse at once, so a body that is too deep and also broken further on gets this
                // refusal.
                if (depth > 512) throw web::bad_request("The JSON body is nested too deeply.");
                return true;
            });
    } catch (const nlohmann::json::exception&) {
        // Besides syntax errors this covers numbers too large for a double, such as 1e999, which
        // the library reports with an exception of the same family.
        return "error: The request body is not valid JSON.";
    } catch (const web::HttpError& error) {
        return "error: " + error.description();
    }
    // Objects in this library keep their names sorted, and a repeated name keeps its last value:
    // {"a":1,"a":2} prints as {"a":2}. An indent of -1 puts everything on one line, and non-ASCII
    // text stays as UTF-8, so the loop below has to find the code points to escape.
    const std::string dumped =
        document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (std::size_t i = 0; i < dumped.size();) {
        std::size_t invalid = 0;
        // At least one byte is taken, so the loop moves on even if no well-formed sequence is
        // found at i.
        const std::size_t length = std::max<std::size_t>(web::well_formed(dumped, i, invalid), 1);
        const char32_t point = web::code_point(std::string_view(dumped).substr(i, length));
        // The test starts at DEL because dump() has already escaped the controls below 0x20, and
        // compact output has no line breaks of its own.
        if (point >= 0x7F && (web::is_control(point) || web::is_layout_control(point))) {
            console::append_hex_escape(out, 'u', static_cast<unsigned>(point), 4);
        } else {
            out.append(dumped, i, length);
        }
        i += length;
    }
    return out;
}

// Refusals take the same "error: " form as in through_document(), so one string comparison covers
// both outcomes. The status is checked here because that comparison would not show it. Any other
// exception passes through and fails the test.
std::string through_sax(const std::string& body) {
    try {
        return tracing::JsonText::parse(body).str();
    } catch (const web::HttpError& error) {
        EXPECT_EQ(error.status(), 400u);
        return "error: " + error.description();
    }
}

// For example, depth 2 with "[", "1" and "]" gives [[1]]. An empty close leaves the containers
// open, which makes a body that is both too deep and unfinished.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// No expected text is written down: each body goes through both paths and the results must agree,
// refusals included. A new case needs only its input.
TEST(JsonText, ShowsWhatThePrintedDocumentShowed) {
    const std::string cases[] = {
        R"({"b": [1, 2.5, null], "a": "x\u007f\u0085\n\u00e9"})",
        R"({"a":1,"a":2})",
        R"({"b":1,"a":2,"b":{"z":1,"y":2,"z":[3]}})",
        R"({"a":{"d":1,"c":2},"a":3,"0":{"y":{"q":1,"p":2},"x":0}})",
        R"([{"b":0,"a":0},{"b":0,"a":0},{"a":0,"b":0},{},[]])",
        R"({"a":{"b":{"c":{"e":1,"d":2}}},"A":[{"y":[{"k":1,"j":2}],"x":1}]})",
        R"([0,-0,1.0,-0.0,1e2,1E-7,123456789012345678901234567890,-9223372036854775808])",
        R"([18446744073709551615,18446744073709551616,0.1,1.7976931348623157e308,5e-324,-1.5e-10])",
        R"("\u0000\b\f\t\"\\\/\u001f\u007f\u0080\u009f\u00a0")",
        R"("\ud83d\udcf7 \u202e\u2028\u2029\u202a\u2066\u2069\u2027\u202f\u2065\u206a")",
        R"({"\"":1,"#":2," ":3,"\u00e9":4,"z":5,"\u0000":6,"\\":7,"\u202e":8,"":9})",
        "{\"\xe2\x80\xae\": \"\xe2\x81\xa6\xc2\x85\x7f\"}",
        "{}",
        "[]",
        " \n\t{ } ",
        "null",
        " null ",
        "\"null\"",
        "true",
        "false",
        "0",
        "-12",
        R"({"k":null,"j":false})",
        // Refused.
        "",
        "{",
        "[1,]",
        R"({"a"})",
        "1e999",
        R"("\ud800")",
        "\"\xff\"",
        "\"\x01\"",
        "[] x",
        "nul",
        "[1 2]",
        R"({"a":1,})",
        "'a'",
        "{\"a\":1}}",
        "\xef\xbb\xbf{}",
        // Depth: a value inside more than 512 arrays or objects is refused.
        nested(512, "[", "1", "]"),
        nested(513, "[", "1", "]"),
        nested(513, "[", "", "]"),
        nested(514, "[", "", "]"),
        nested(513, "{\"a\":", "{}", "}"),
        nested(512, "{\"a\":", "{\"k\":1}", "}"),
        nested(511, "{\"a\":", "{\"k\":1}", "}"),
        nested(600, "[", "", "]") + "garbage",
        "[" + nested(600, "[", "", "") + "!",
    };
    for (const std::string& body : cases) {
        // The nested bodies run to thousands of characters, so the failure message shows only
        // their start.
        SCOPED_TRACE(body.size() > 80 ? body.substr(0, 80) + "..." : body);
        EXPECT_EQ(through_sax(body), through_document(body));
    }
}

// Documents made at random from a few names (so that names repeat and arrive out of order),
// strings holding every kind of escape, and numbers of every form.
class RandomDocument {
public:
    // All choices come from this one generator, so any added or removed pick changes every
    // document after it.
    explicit RandomDocument(unsigned seed) : random_(seed) {}

    std::string make() {
        std::string out;
        value(out, 0);
        return out;
    }

private:
    // The distribution includes both ends, hence n - 1. n must be at least 1, because 0 - 1 would
    // wrap to the largest size_t.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // Appends one value, and calls itself for members and items with the depth one higher.
    void value(std::string& out, int depth) {
        // Below the sixth level only the first four choices remain, all without children, so the
        // recursion ends. Above it, out of seven, strings and objects have two chances each and
        // arrays one.
        switch (pick(depth > 5 ? 4 : 7)) {
            case 0:
                out += pick(2) ? "null" : (pick(2) ? "true" : "false");
                break;
            case 1:
                out += numbers[pick(std::size(numbers))];
                break;
            case 2:
            case 3:
                string(out);
                break;
            case 4:
            case 5: {
                out += '{';
                // From 0 to 5 members, so empty objects occur too.
                const std::size_t members = pick(6);
                for (std::size_t i = 0; i < members; ++i) {
                    if (i) out += pick(2) ? "," : " , ";
                    // Names are built like any other string, from at most three short pieces, so
                    // they repeat, come unsorted or are empty.
                    string(out);
                    out += ':';
                    value(out, depth + 1);
                }
                out += '}';
                break;
            }
            default: {
                out += '[';
                const std::size_t items = pick(5);
                for (std::size_t i = 0; i < items; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                }
                out += ']';
            }
        }
    }

    // Each piece is a whole escape or a whole UTF-8 sequence, so any joining of them is a valid
    // JSON string. A new piece must keep to that: half a surrogate pair would turn documents into
    // refusals.
    void string(std::string& out) {
        out += '"';
        const std::size_t pieces = pick(4);
        for (std::size_t i = 0; i < pieces; ++i) out += pieces_[pick(std::size(pieces_))];
        out += '"';
    }

    // 99999999999999999999 is beyond the largest unsigned 64-bit integer, so the library holds it
    // as a double and prints it in that form.
    static constexpr const char* numbers[] = {"0",
                                              "-0",
                                              "7",
                                              "-42",
                                              "1.5",
                                              "1e3",
                                              "-2.5E-3",
                                              "1.0",
                                              "99999999999999999999",
                                              "3.14159265358979"};
    static constexpr const char* pieces_[] = {"a",
                                              "b",
                                              "ab",
                                              "B",
                                              "\\\"",
                                              "\\\\",
                                              "\\n",
                                              "\\u0001",
                                              "\\u001f",
                                              "\\u007f",
                                              "\\u0085",
                                              "\x7f",
                                              "\xc2\x9b",
                                              "\xc3\xa9",
                                              "\xe2\x80\xae",
                                              "\\u2066",
                                              "\xe2\x80\xa8",
                                              "\\ud83d\\udcf7",
                                              "\xf0\x9f\x93\xb7",
                                              " ",
                                              "/",
                                              "\\/",
                                              "\\t",
                                              "\\b",
                                              "\\f"};
    std::mt19937 random_;
};

TEST(JsonText, ShowsWhatThePrintedDocumentShowedForRandomDocuments) {
    // The seed is fixed, so a failing document comes back on the next run with the same standard
    // library.
    RandomDocument documents(20261215);
    for (int i = 0; i < 3000; ++i) {
        const std::string body = documents.make();
        SCOPED_TRACE(body);
        // Stops at the first difference, with the document shown by the trace, instead of
        // reporting up to 3000.
        ASSERT_EQ(through_sax(body), through_document(body));
    }
}

// Only a document that is itself the literal counts. Whitespace around it is ignored, while the
// quoted word and a null inside an array are ordinary values.
TEST(JsonText, KnowsTheLiteralNull) {
    EXPECT_TRUE(tracing::JsonText::parse(" null\n").is_null());
    EXPECT_FALSE(tracing::JsonText::parse("\"null\"").is_null());
    EXPECT_FALSE(tracing::JsonText::parse("[null]").is_null());
}

}  // namespace
