#pragma once
// A JSON body as the trace shows it: compact, the members of every object sorted by name and a
// name given twice shown once with its last value (as a parsed document prints), and the
// characters that JSON leaves alone but a terminal does not (DEL, C1, layout controls) escaped
// as \uNNNN.
//
// The text is made in one SAX pass over the body, without a document tree: values are written
// in the order they arrive, and only objects whose members arrive out of order (or twice) keep
// a list of their members' spans, by which they are shown in order afterwards. Parsing is
// linear in the body's size; sorting the members of such objects adds a logarithmic factor;
// each byte of the text is copied once when shown. Memory is the text itself (about the size
// of the body, at most six times it when every character needs an escape) plus 16 bytes per
// member of the objects that need sorting; an array of ten million empty objects costs its text
// alone (a document tree of it took 1.7 GB).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tracing {

class JsonText {
public:
    // Deeper documents are refused: more than this many arrays and objects around a value.
    static constexpr std::size_t max_depth = 512;

    // Throws web::HttpError 400 when `body` is not JSON or nests deeper than max_depth.
    static JsonText parse(std::string_view body);

    // The document is the literal null.
    bool is_null() const { return text_ == "null"; }

    // The shown text, in pieces, in order.
    void visit(const std::function<void(std::string_view)>& emit) const;

    template <class Out>
    void render(Out& out) const {
        visit([&out](std::string_view piece) { out.append(piece); });
    }

    std::string str() const;

private:
    friend class JsonTextBuilder;

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // An object shown in another order than its text: `members` index its members' spans in
    // member_spans_, in the order shown, the repeated names already left out.
    struct Reordered {
        Span braces;  // from "{" to after "}"
        std::size_t first_member = 0;
        std::size_t members = 0;
    };

    void emit_range(Span range, const std::function<void(std::string_view)>& emit) const;
    void emit_object(std::size_t index, const std::function<void(std::string_view)>& emit) const;

    std::string text_;                  // every value as shown, members in the order received
    std::vector<Reordered> reordered_;  // by position in text_
    std::vector<Span> member_spans_;
};

}  // namespace tracing
