#pragma once
// A process's memory map as the kernel reports it (/proc/PID/smaps): each mapping's first line
// starts with its address range ("start-end ... [heap]"), the lines about it that follow with a
// field's name ("Rss:", "THPeligible:").

#include <cstddef>
#include <fstream>
#include <string>

namespace testing_support {

// The resident bytes of the heap's mappings ("[heap]": parts of the heap advised for huge pages
// are mappings of their own), all of them or only those the kernel may back with huge pages;
// 0 without a heap.
inline std::size_t heap_resident_bytes(const std::string& smaps_path,
                                       bool huge_page_eligible_only = false) {
    std::ifstream smaps(smaps_path);
    std::string line;
    std::size_t total = 0;
    bool in_heap = false;
    std::size_t rss = 0;
    bool eligible = false;
    const auto close_mapping = [&] {
        if (in_heap && (eligible || !huge_page_eligible_only)) total += rss;
    };
    while (std::getline(smaps, line)) {
        const std::string first = line.substr(0, line.find(' '));
        if (!first.empty() && first.back() != ':' && first.find('-') != std::string::npos) {
            close_mapping();
            in_heap = line.ends_with("[heap]");
            rss = 0;
            eligible = false;
        } else if (first == "Rss:") {
            rss = std::stoul(line.substr(4)) * 1024;
        } else if (first == "THPeligible:") {
            eligible = line.ends_with("1");
        }
    }
    close_mapping();
    return total;
}

}  // namespace testing_support
