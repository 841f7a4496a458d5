#pragma once
// A decoded form body: its text fields and its file parts, as multipart/form-data and
// application/x-www-form-urlencoded bodies carry them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct FormField {
    std::string name;   // decoded, and UTF-8-sanitised like the value
    std::string value;  // UTF-8; invalid bytes replaced by U+FFFD
};

// A part that carries a filename parameter, even an empty one.
struct FilePart {
    std::string name;
    std::string filename;
    std::string content_type;  // the part's own Content-Type header, as sent; may be empty
    std::string_view content;  // points into the request body, which must outlive the form
};

struct Form {
    std::vector<FormField> fields;  // in the order received, repeated names kept
    std::vector<FilePart> files;    // in the order received

    // The first value of the text field `name` (exact, case-sensitive match).
    std::optional<std::string_view> first(std::string_view name) const;
    // The first file part named `name`, or nullptr.
    const FilePart* file(std::string_view name) const;
};

struct FormLimits {
    std::size_t max_parts = 1000;               // parts of a multipart body
    std::size_t max_part_header_bytes = 16384;  // one part's header block
    std::size_t max_fields = 1000;              // fields of a URL-encoded body
};

// What decoding a form body gave. A body that cannot be decoded is no failure of the request:
// its form is empty. A body beyond a limit is one, for whoever maps it to an answer.
enum class FormStatus {
    ok,
    malformed,              // not a form of its media type; decoding is all or nothing
    too_many_parts,         // a multipart body with more than max_parts parts
    part_header_too_large,  // a part's header block of more than max_part_header_bytes
    too_many_fields,        // an URL-encoded body with more than max_fields fields
};

struct FormResult {
    FormStatus status = FormStatus::ok;
    Form form;  // empty unless the status is ok
};

// Decodes a multipart/form-data body. A body that cannot be decoded (no delimiter, a broken
// delimiter, a truncated part, a part without a form-data name, a boundary that is empty or
// longer than 70 characters) is malformed: decoding is all or nothing. Lines end in CRLF only.
// A limit is reported even when the rest of the body would have turned out malformed. Runs in
// time linear in the body's size.
FormResult parse_multipart(std::string_view body, std::string_view boundary,
                           const FormLimits& limits = {});

// Decodes an application/x-www-form-urlencoded body ('+' is a blank, %XX escapes). A body
// with a malformed escape is malformed; other bytes are taken as they are. Runs in time linear
// in the body's size.
FormResult parse_urlencoded(std::string_view body, const FormLimits& limits = {});

}  // namespace web
