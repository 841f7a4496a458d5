#pragma once
// The gauges of what the service made of its box, read from a /metrics exposition.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

// brelvo_io_threads, brelvo_workers, brelvo_body_budget_bytes and brelvo_decode_budget_bytes,
// by name, as far as `exposition` has them.
inline std::map<std::string, std::uint64_t> size_gauges(const std::string& exposition) {
    std::map<std::string, std::uint64_t> values;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string_view name : {"brelvo_io_threads", "brelvo_workers",
                                            "brelvo_body_budget_bytes",
                                            "brelvo_decode_budget_bytes"}) {
            if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
                values[std::string(name)] = std::stoull(line.substr(name.size() + 1));
            }
        }
    }
    return values;
}

}  // namespace testing_support
