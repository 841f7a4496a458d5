#include "tracing/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "web/http_error.hpp"
#include "shell/console/printable.hpp"
#include "web/utf8.hpp"

namespace tracing {
namespace {

// A string as the document's printer writes it without ensure_ascii: the quote, the backslash,
// \b \f \n \r \t and other C0 controls (\u00NN) escaped, the rest as it is; then DEL, C1 and the
// layout controls as \uNNNN, which keeps the text JSON. The parser has checked the UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
            ++run;
        }
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;

        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x80) {
                    console::append_hex_escape(out, 'u', c, 4);
                    break;
                }
                std::size_t invalid = 0;
                const std::size_t length = web::well_formed(text, i, invalid);
                if (length == 0) {
                    out.append("\xEF\xBF\xBD");  // U+FFFD, as the printer replaces it
                    i += invalid;
                    continue;
                }
                const char32_t point = web::code_point(text.substr(i, length));
                if (console::shown_escaped(point)) {
                    console::append_hex_escape(out, 'u', static_cast<unsigned>(point), 4);
                } else {
                    out.append(text, i, length);
                }
                i += length;
                continue;
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

// Writes each value as it arrives; an object whose names did not arrive in strictly increasing
// order is noted with its members' spans, sorted, when it closes.
class JsonTextBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit JsonTextBuilder(JsonText& into) : into_(into), text_(into.text_) {}

    bool null() override { return literal("null"); }
    bool boolean(bool value) override { return literal(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return integer(value); }
    bool number_float(number_float_t value, const string_t&) override {
        before_value();
        if (!std::isfinite(value)) {
            text_.append("null");
            return true;
        }
        // The printer's own shortest round-trip form ("1.0", "1e+100").
        text_.append(nlohmann::json(value).dump());
        return true;
    }
    bool string(string_t& value) override {
        before_value();
        append_json_string(text_, value);
        return true;
    }
    bool binary(binary_t&) override { return true; }  // JSON text has none

    bool start_object(std::size_t) override {
        before_value();
        open_.push_back({true, text_.size(), members_.size()});
        text_.push_back('{');
        return true;
    }
    bool key(string_t& name) override {
        check_depth();
        Open& object = open_.back();
        if (!object.empty) {
            members_.back().end = text_.size();
            text_.push_back(',');
        }
        object.empty = false;
        members_.push_back({keys_.size(), name.size(), text_.size(), 0});
        keys_.append(name);
        append_json_string(text_, name);
        text_.push_back(':');
        return true;
    }
    bool end_object() override {
        const Open object = open_.back();
        open_.pop_back();
        if (!object.empty) members_.back().end = text_.size();
        text_.push_back('}');
        close_object(object);
        return true;
    }
    bool start_array(std::size_t) override {
        before_value();
        open_.push_back({false, text_.size(), members_.size()});
        text_.push_back('[');
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        text_.push_back(']');
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        throw web::bad_request("The request body is not valid JSON.");
    }

    void finish() {
        // Objects are noted as they close, inner ones first; shown, they are looked up by
        // position.
        std::sort(into_.reordered_.begin(), into_.reordered_.end(),
                  [](const auto& a, const auto& b) { return a.braces.begin < b.braces.begin; });
    }

private:
    struct Open {
        bool object;
        std::size_t begin;         // of "{" or "[" in the text
        std::size_t first_member;  // its first entry in members_
        bool empty = true;
    };
    struct Member {
        std::size_t key_begin;  // in keys_
        std::size_t key_size;
        std::size_t begin;  // of "name":value in the text
        std::size_t end;
    };

    // As a parsed document counts it: a value (a name included) inside more than max_depth
    // arrays and objects is refused.
    void check_depth() const {
        if (open_.size() > JsonText::max_depth) {
            throw web::bad_request("The JSON body is nested too deeply.");
        }
    }

    void before_value() {
        check_depth();
        if (!open_.empty() && !open_.back().object) {
            if (!open_.back().empty) text_.push_back(',');
            open_.back().empty = false;
        }
    }

    bool literal(std::string_view word) {
        before_value();
        text_.append(word);
        return true;
    }

    template <class Integer>
    bool integer(Integer value) {
        before_value();
        std::array<char, 24> digits{};
        auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        text_.append(digits.data(), result.ptr);
        return true;
    }

    std::string_view name_of(const Member& member) const {
        return std::string_view(keys_).substr(member.key_begin, member.key_size);
    }

    void close_object(const Open& object) {
        const std::size_t first = object.first_member;
        const std::size_t count = members_.size() - first;
        bool in_order = true;
        for (std::size_t i = first + 1; i < members_.size() && in_order; ++i) {
            in_order = name_of(members_[i - 1]) < name_of(members_[i]);
        }
        if (!in_order) {
            order_.resize(count);
            for (std::size_t i = 0; i < count; ++i) order_[i] = first + i;
            std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
                const int by_name = name_of(members_[a]).compare(name_of(members_[b]));
                return by_name < 0 || (by_name == 0 && a < b);
            });
            JsonText::Reordered reordered{
                {object.begin, text_.size()}, into_.member_spans_.size(), 0};
            for (std::size_t k = 0; k < count; ++k) {
                const Member& member = members_[order_[k]];
                // Of the members with one name, the last one received is shown.
                if (k + 1 < count && name_of(member) == name_of(members_[order_[k + 1]])) continue;
                into_.member_spans_.push_back({member.begin, member.end});
                ++reordered.members;
            }
            into_.reordered_.push_back(reordered);
        }
        if (count != 0) keys_.resize(members_[first].key_begin);
        members_.resize(first);
    }

    JsonText& into_;
    std::string& text_;
    std::vector<Open> open_;
    std::vector<Member> members_;  // of the open objects, innermost last
    std::string keys_;             // the raw names of members_, which decide the order
    std::vector<std::size_t> order_;
};

JsonText JsonText::parse(std::string_view body) {
    JsonText parsed;
    // Shown compact, the text is rarely longer than the body.
    parsed.text_.reserve(body.size());
    JsonTextBuilder builder(parsed);
    nlohmann::json::sax_parse(body, &builder);
    builder.finish();
    return parsed;
}

void JsonText::visit(const std::function<void(std::string_view)>& emit) const {
    emit_range({0, text_.size()}, emit);
}

// The text of `range` with every reordered object inside it shown in its order.
void JsonText::emit_range(Span range, const std::function<void(std::string_view)>& emit) const {
    auto starting_at = [this](std::size_t from, std::size_t position) {
        return static_cast<std::size_t>(
            std::lower_bound(reordered_.begin() + static_cast<std::ptrdiff_t>(from),
                             reordered_.end(), position,
                             [](const Reordered& r, std::size_t p) { return r.braces.begin < p; }) -
            reordered_.begin());
    };
    std::size_t at = range.begin;
    for (std::size_t next = starting_at(0, at);
         next < reordered_.size() && reordered_[next].braces.begin < range.end;
         next = starting_at(next + 1, at)) {
        const Span braces = reordered_[next].braces;
        if (braces.begin > at) emit(std::string_view(text_).substr(at, braces.begin - at));
        emit_object(next, emit);
        at = braces.end;
    }
    if (range.end > at) emit(std::string_view(text_).substr(at, range.end - at));
}

void JsonText::emit_object(std::size_t index,
                           const std::function<void(std::string_view)>& emit) const {
    const Reordered& object = reordered_[index];
    emit("{");
    for (std::size_t k = 0; k < object.members; ++k) {
        if (k != 0) emit(",");
        emit_range(member_spans_[object.first_member + k], emit);
    }
    emit("}");
}

std::string JsonText::str() const {
    std::string out;
    render(out);
    return out;
}

}  // namespace tracing
