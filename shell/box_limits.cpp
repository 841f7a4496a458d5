#include "shell/box_limits.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

// mountinfo writes a blank, tab, line feed and backslash in a path as three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// A cgroup hierarchy the process is in: where it is mounted, and the directory of the
// process's own cgroup below that mount point.
struct Hierarchy {
    fs::path mount_point;  // under the root
    fs::path own;          // mount_point and the cgroup's path below it
};

// Whether the v1 hierarchy of a mount carries `controller` ("cpu" in "rw,cpu,cpuacct").
bool carries(std::string_view options, std::string_view controller) {
    for (const std::string_view option : split(options, ',')) {
        if (option == controller) return true;
    }
    return false;
}

// The hierarchies of `controller` ("cpu", "memory"), v2 and v1, the process is in.
std::vector<Hierarchy> hierarchies(const fs::path& root, std::string_view controller) {
    const auto cgroups = read_text(root / "proc/self/cgroup");
    const auto mounts = read_text(root / "proc/self/mountinfo");
    if (!cgroups || !mounts) return {};

    // "0::/path" for v2; "4:memory:/path" (or "2:cpu,cpuacct:/path") for v1.
    std::optional<std::string> v2_path, v1_path;
    for (const std::string_view line : split(*cgroups, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (line.substr(0, first) == "0" && controllers.empty()) {
            v2_path = path;
        } else if (carries(controllers, controller)) {
            v1_path = path;
        }
    }

    std::vector<Hierarchy> found;
    // "36 35 98:0 /mount-root /mount-point rw,relatime shared:1 - cgroup2 cgroup2 rw"
    for (const std::string_view line : split(*mounts, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        const std::string_view type = tail[0];
        const std::optional<std::string>* path = nullptr;
        if (type == "cgroup2" && v2_path) {
            path = &v2_path;
        } else if (type == "cgroup" && v1_path && carries(tail[2], controller)) {
            path = &v1_path;
        } else {
            continue;
        }
        // The mount shows the hierarchy from `mount_root` down (a container's own cgroup,
        // with or without a cgroup namespace); the process's path is given from the top.
        const std::string mount_root = unescaped(fields[3]);
        std::string below = **path;
        if (mount_root != "/") {
            if (below.compare(0, mount_root.size(), mount_root) == 0 &&
                (below.size() == mount_root.size() || below[mount_root.size()] == '/')) {
                below.erase(0, mount_root.size());
            } else {
                below.clear();  // outside what is mounted: the mount's own top is the nearest
            }
        }
        const fs::path mount_point = root / fs::path(unescaped(fields[4])).relative_path();
        fs::path own = mount_point / fs::path(below).relative_path();
        // A path that is not there (a namespace that shows another view): the mount's top.
        std::error_code error;
        if (!fs::is_directory(own, error)) own = mount_point;
        found.push_back({mount_point, own.lexically_normal()});
    }
    return found;
}

// Calls `limit_in` on the process's cgroup directory and each ancestor up to the mount point
// of every hierarchy of `controller`, and keeps the smallest limit any of them gave. The climb
// stops at the mount point, also for a path that would lead out of it.
template <typename Limit>
std::optional<Limit> smallest_limit(const fs::path& root, std::string_view controller,
                                    std::optional<Limit> (*limit_in)(const fs::path&)) {
    std::optional<Limit> smallest;
    for (const Hierarchy& hierarchy : hierarchies(root, controller)) {
        const std::size_t top = hierarchy.mount_point.lexically_normal().native().size();
        for (fs::path dir = hierarchy.own;; dir = dir.parent_path()) {
            if (const auto limit = limit_in(dir)) {
                smallest = smallest ? std::min(*smallest, *limit) : *limit;
            }
            if (dir.native().size() <= top || dir == dir.parent_path()) break;
        }
    }
    return smallest;
}

std::optional<double> cpu_quota_in(const fs::path& dir) {
    if (const auto max = read_text(dir / "cpu.max")) {
        // "max 100000", or "150000 100000"
        const std::vector<std::string_view> fields = split(trimmed(*max), ' ');
        if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
        const auto quota = number(fields[0]);
        const auto period = number(fields[1]);
        if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
        return static_cast<double>(*quota) / static_cast<double>(*period);
    }
    const auto quota_text = read_text(dir / "cpu.cfs_quota_us");
    const auto period_text = read_text(dir / "cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    const auto quota = number(trimmed(*quota_text));  // -1: none
    const auto period = number(trimmed(*period_text));
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// v1 writes "no limit" as the largest page-aligned signed 64-bit value.
constexpr std::uint64_t v1_unlimited_from = std::uint64_t{1} << 62;

std::optional<std::uint64_t> memory_limit_in(const fs::path& dir) {
    auto text = read_text(dir / "memory.max");
    if (!text) text = read_text(dir / "memory.limit_in_bytes");
    if (!text) return std::nullopt;
    const std::string_view value = trimmed(*text);
    if (value == "max") return std::nullopt;
    const auto bytes = number(value);
    if (!bytes || *bytes < 0 || static_cast<std::uint64_t>(*bytes) >= v1_unlimited_from) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*bytes);
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const fs::path& root) {
    return smallest_limit<double>(root, "cpu", cpu_quota_in);
}

std::optional<std::uint64_t> cgroup_memory_limit(const fs::path& root) {
    return smallest_limit<std::uint64_t>(root, "memory", memory_limit_in);
}

unsigned affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    }
    return std::max(1, CPU_COUNT(&set));
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

BoxLimits read_box_limits(const fs::path& root, unsigned affinity, std::uint64_t physical_bytes) {
    BoxLimits box;
    box.cpus = std::max(1u, affinity);
    if (const auto quota = cgroup_cpu_quota(root)) {
        const double rounded_up = std::ceil(*quota - 1e-9);
        box.cpus = std::clamp(static_cast<unsigned>(rounded_up), 1u, box.cpus);
    }
    box.memory_bytes = physical_bytes;
    if (const auto limit = cgroup_memory_limit(root)) {
        box.memory_bytes = box.memory_bytes == 0 ? *limit : std::min(box.memory_bytes, *limit);
    }
    return box;
}

}  // namespace shell
