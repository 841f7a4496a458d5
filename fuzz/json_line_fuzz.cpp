// Fuzzes the trace's JSON line against nlohmann's own parse-and-dump: what both accept must
// mean the same document (the line read back equals the input read, both as nlohmann prints
// them), what nlohmann refuses the line refuses too, and the line never carries a character a
// terminal acts on.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "tracing/json_text.hpp"
#include "web/http_error.hpp"

namespace {

// The depth of the deepest array or object, counted on the parsed document.
std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& inner : value) deepest = std::max(deepest, depth_of(inner));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    nlohmann::json reference;
    bool reference_parsed = true;
    try {
        reference = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        reference_parsed = false;
    }
    std::string line;
    try {
        line = tracing::JsonText::parse(body).str();
    } catch (const web::HttpError&) {
        fuzz_check(!reference_parsed || depth_of(reference) > tracing::JsonText::max_depth,
                   "the line refuses only what is not JSON, or nests too deep");
        return 0;
    }
    fuzz_check(reference_parsed, "the line refuses what is not JSON");
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        fuzz_check(byte >= 0x20 && byte != 0x7f, "no control character in the line");
    }
    fuzz_check(line.find("\xc2\x85") == std::string::npos &&
                   line.find("\xe2\x80\xae") == std::string::npos,
               "no C1 or bidirectional control in the line");
    // Numbers beyond a double's range are null in both, once printed.
    const auto printed = nlohmann::json::parse(reference.dump());
    fuzz_check(nlohmann::json::parse(line) == printed, "the line means the input's document");
    return 0;
}
