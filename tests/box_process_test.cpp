// The real program in a box smaller than the machine: a CPU affinity mask, a cgroup memory
// limit. Its threads and budgets follow the box, and uploads that would take more memory than
// the box has meet 503, never the kernel's OOM killer. Each test runs it on its own port 4585,
// in a network namespace of its own where the system allows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/live_server.hpp"
#include "support/service_process.hpp"
#include "support/size_gauges.hpp"

namespace {
using namespace testing_support;
namespace fs = std::filesystem;

constexpr unsigned short port = 4585;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;  // it runs a thread of its own in the process
#else
constexpr bool thread_sanitizer = false;
#endif

std::map<std::string, std::uint64_t> sizes_shown() {
    return size_gauges(fetch(port, get_request("/metrics")).body);
}

std::size_t threads_of(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

TEST(Box, ThreadsFollowTheAffinityMask) {
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs a machine of 3 CPUs";
    ProcessOptions options;
    options.cpus = {0, 1};
    ServiceProcess service(options);
    const auto sizes = sizes_shown();
    EXPECT_EQ(sizes.at("brelvo_io_threads"), 1u);
    EXPECT_EQ(sizes.at("brelvo_workers"), 2u);
    // Beside them: the stop watcher, the heap keeper and the console's writer (the first I/O
    // thread is the main thread).
    EXPECT_EQ(threads_of(service.pid()), 3 + 1 + 2u + (thread_sanitizer ? 1 : 0));
}

// A memory cgroup of a test's own, below the test's own cgroup, removed with it. Where none can
// be made (not root, no writable cgroup tree), `path` is empty.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit) {
        const std::string name = "brelvo-box-test-" + std::to_string(::getpid());
        std::ifstream cgroups("/proc/self/cgroup");
        for (std::string line; std::getline(cgroups, line);) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string own = line.substr(second + 1);
            fs::path dir;
            std::string limit_file;
            if (controllers == "memory") {
                dir = fs::path("/sys/fs/cgroup/memory") / fs::path(own).relative_path() / name;
                limit_file = "memory.limit_in_bytes";
            } else if (controllers.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
                dir = fs::path("/sys/fs/cgroup") / fs::path(own).relative_path() / name;
                limit_file = "memory.max";
            } else {
                continue;
            }
            std::error_code error;
            if (!fs::create_directory(dir, error)) continue;
            std::ofstream(dir / limit_file) << limit;
            if (read(dir / limit_file) == std::to_string(limit)) {
                path_ = dir;
                v1_ = limit_file == "memory.limit_in_bytes";
                return;
            }
            fs::remove(dir, error);
        }
    }
    ~MemoryCgroup() {
        std::error_code error;
        if (!path_.empty()) fs::remove(path_, error);
    }
    const fs::path& path() const { return path_; }

    // Processes of the cgroup the kernel's OOM killer ended.
    std::uint64_t oom_kills() const {
        std::istringstream events(read(path_ / (v1_ ? "memory.oom_control" : "memory.events")));
        for (std::string name; events >> name;) {
            std::uint64_t value = 0;
            events >> value;
            if (name == "oom_kill") return value;
        }
        return 0;
    }

private:
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    fs::path path_;
    bool v1_ = false;
};

TEST(Box, LargeUploadsUnderAMemoryLimitMeet503AndTheServiceLives) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer holds freed memory in quarantine, beyond what the service "
                        "budgets";
    }
    const MemoryCgroup cgroup(1024 * MiB);
    if (cgroup.path().empty()) GTEST_SKIP() << "no memory cgroup can be made here";
    ProcessOptions options;
    options.cgroup = cgroup.path();
    ServiceProcess service(options);
    const auto sizes = sizes_shown();
    EXPECT_EQ(sizes.at("brelvo_body_budget_bytes"), 256 * MiB);
    EXPECT_EQ(sizes.at("brelvo_decode_budget_bytes"), 256 * MiB);

    // Two dozen 40 MiB uploads at once: all their bytes but the last sent before any is
    // finished, so that they are all in memory at once: nearly all of the box.
    constexpr int uploads = 24;
    const std::string body =
        multipart_body({{"model_id", "3", std::nullopt},
                        {"image", std::string(40 * MiB, 'x'), std::string("big.bin")}},
                       "XyZ");
    const std::string request = post_request("/api/DET", "multipart/form-data; boundary=XyZ", body);
    std::barrier all_sent(uploads);
    std::vector<unsigned> statuses(uploads, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < uploads; ++i) {
        clients.emplace_back([&, i] {
            const int fd = connect_to(port);
            std::string_view left(request.data(), request.size() - 1);
            while (fd >= 0 && !left.empty()) {
                const auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            all_sent.arrive_and_wait();
            if (fd < 0) return;
            if (left.empty()) (void)::send(fd, request.data() + request.size() - 1, 1, MSG_NOSIGNAL);
            std::string answer;
            char chunk[4096];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                answer.append(chunk, static_cast<std::size_t>(n));
                if (answer.find("\r\n\r\n") != std::string::npos) break;
            }
            ::close(fd);
            if (answer.rfind("HTTP/1.1 ", 0) == 0) {
                statuses[i] = static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
            }
        });
    }
    for (auto& client : clients) client.join();

    std::map<unsigned, int> by_status;
    for (const unsigned status : statuses) ++by_status[status];
    std::ostringstream seen;
    for (const auto& [status, count] : by_status) seen << status << ": " << count << "  ";
    EXPECT_GT(by_status[503], 0) << seen.str();
    EXPECT_GT(by_status[200], 0) << seen.str();
    EXPECT_EQ(by_status[200] + by_status[503], uploads) << seen.str();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(cgroup.oom_kills(), 0u);
    EXPECT_EQ(fetch(port, get_request("/api/status")).status, 200u);
}

}  // namespace
