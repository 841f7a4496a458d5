// Fuzzes request-target parsing: whatever the target, it is taken or refused without a crash,
// and what is taken is a path (or "*" alone) with at most as many query arguments as the
// target has bytes.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "web/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    web::Request request;
    if (!web::parse_target(target, request)) return 0;
    fuzz_check(!request.path.empty(), "a taken target has a path");
    fuzz_check(request.path == "*" ? target == "*" : request.path.front() == '/',
               "the path is absolute, or the asterisk form alone");
    fuzz_check(request.query.size() <= size, "no more arguments than bytes");
    // Taken again as it came, the same target gives the same request.
    web::Request again;
    fuzz_check(web::parse_target(target, again) && again.path == request.path &&
                   again.query == request.query,
               "parsing is a function of the target");
    return 0;
}
