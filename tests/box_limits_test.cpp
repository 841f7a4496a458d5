// The box the process runs in, read from proc and cgroup trees laid out as a test wants them:
// cgroup v2 and v1, limits on the process's own cgroup or an ancestor, "max" and v1's
// "unlimited", mounts that show only a container's part of the hierarchy, missing files. And the
// sizes the service takes from a box, as /metrics shows them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/box_limits.hpp"
#include "shell/service_sizes.hpp"
#include "support/size_gauges.hpp"

namespace {
namespace fs = std::filesystem;
using shell::BoxLimits;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A root directory of a test's own, removed with it: files are given by their path below it.
class FakeRoot {
public:
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        char name[] = "/tmp/box-limits-XXXXXX";
        root_ = ::mkdtemp(name);
        for (const auto& [path, text] : files) {
            const fs::path file = root_ / path;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    ~FakeRoot() { fs::remove_all(root_); }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

const std::string v2_mount =
    "24 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<double> cpus;
    std::optional<std::uint64_t> memory;
};

TEST(BoxLimits, ReadsQuotaAndLimitFromEveryLayout) {
    const std::string v1_mounts =
        "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string v1_cgroups = "4:memory:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n";
    const Case cases[] = {
        {"v2, limits on the process's own cgroup",
         {{"proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
          {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "200000 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/ctr/memory.max", "1073741824\n"}},
         2.0,
         GiB},
        {"v2, the smaller limit of an ancestor holds; max means none",
         {{"proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
          {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/ctr/memory.max", "max\n"},
          {"sys/fs/cgroup/kubepods/pod1/cpu.max", "150000 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/memory.max", "536870912\n"},
          {"sys/fs/cgroup/kubepods/memory.max", "4294967296\n"}},
         1.5,
         512 * MiB},
        {"v2 in a cgroup namespace: the container's cgroup is the mount's top",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/memory.max", "268435456\n"}},
         0.5,
         256 * MiB},
        {"v2, nothing set",
         {{"proc/self/cgroup", "0::/user.slice\n"},
          {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         std::nullopt,
         std::nullopt},
        {"v1, the mount shows only the container's part of the hierarchy",
         {{"proc/self/cgroup", v1_cgroups},
          {"proc/self/mountinfo",
           "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
           "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}},
         2.0,
         GiB},
        {"v1, the full hierarchy mounted; v2 unified beside it without controllers",
         {{"proc/self/cgroup", v1_cgroups},
          {"proc/self/mountinfo", v1_mounts},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", "2147483648\n"}},
         3.0,
         2 * GiB},
        {"v1 unlimited: -1 and the largest page-aligned value",
         {{"proc/self/cgroup", v1_cgroups},
          {"proc/self/mountinfo", v1_mounts},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
         std::nullopt,
         std::nullopt},
        {"a mount point with a blank, written as \\040",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", "24 30 0:22 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
          {"cg root/a/cpu.max", "400000 100000\n"}},
         4.0,
         std::nullopt},
        {"files missing, or not numbers",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", v2_mount},
          {"sys/fs/cgroup/a/cpu.max", "lots\n"},
          {"sys/fs/cgroup/a/memory.max", "-5\n"}},
         std::nullopt,
         std::nullopt},
        {"no proc tree at all", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FakeRoot root(c.files);
        EXPECT_EQ(shell::cgroup_cpu_quota(root.path()), c.cpus);
        EXPECT_EQ(shell::cgroup_memory_limit(root.path()), c.memory);
    }
}

TEST(BoxLimits, AffinityQuotaAndPhysicalMemoryBoundEachOther) {
    const FakeRoot root({{"proc/self/cgroup", "0::/\n"},
                         {"proc/self/mountinfo", v2_mount},
                         {"sys/fs/cgroup/cpu.max", "250000 100000\n"},
                         {"sys/fs/cgroup/memory.max", "1073741824\n"}});
    // The quota rounds up, and never raises what the affinity mask allows.
    EXPECT_EQ(shell::read_box_limits(root.path(), 15, 64 * GiB).cpus, 3u);
    EXPECT_EQ(shell::read_box_limits(root.path(), 2, 64 * GiB).cpus, 2u);
    EXPECT_EQ(shell::read_box_limits(root.path(), 15, 64 * GiB).memory_bytes, GiB);
    EXPECT_EQ(shell::read_box_limits(root.path(), 15, 512 * MiB).memory_bytes, 512 * MiB);

    const FakeRoot small({{"proc/self/cgroup", "0::/\n"},
                          {"proc/self/mountinfo", v2_mount},
                          {"sys/fs/cgroup/cpu.max", "10000 100000\n"}});
    EXPECT_EQ(shell::read_box_limits(small.path(), 15, 0).cpus, 1u);
    EXPECT_EQ(shell::read_box_limits(small.path(), 0, 0).cpus, 1u);
    EXPECT_EQ(shell::read_box_limits(small.path(), 15, 0).memory_bytes, 0u);
}

TEST(BoxLimits, TheRealBoxIsReadable) {
    const BoxLimits box =
        shell::read_box_limits("/", shell::affinity_cpus(), shell::physical_memory_bytes());
    EXPECT_GE(box.cpus, 1u);
    EXPECT_LE(box.cpus, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(box.memory_bytes, 0u);
}

// The gauges a box's sizes are shown as.
std::map<std::string, std::uint64_t> gauges_for(const BoxLimits& box) {
    web::Metrics metrics("brelvo");
    shell::show_sizes(metrics, shell::size_for(box));
    return testing_support::size_gauges(metrics.exposition());
}

TEST(ServiceSizes, FollowTheBoxAndLeaveHalfOfItsMemory) {
    // Two CPUs and 1 GiB, as a v1 and a v2 tree give them.
    for (const char* layout : {"v1", "v2"}) {
        SCOPED_TRACE(layout);
        const bool v1 = std::string(layout) == "v1";
        const FakeRoot root(
            v1 ? std::map<std::string, std::string>{
                     {"proc/self/cgroup", "4:memory:/pod\n3:cpu:/pod\n"},
                     {"proc/self/mountinfo",
                      "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                      "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
                     {"sys/fs/cgroup/cpu/pod/cpu.cfs_quota_us", "200000\n"},
                     {"sys/fs/cgroup/cpu/pod/cpu.cfs_period_us", "100000\n"},
                     {"sys/fs/cgroup/memory/pod/memory.limit_in_bytes", "1073741824\n"}}
               : std::map<std::string, std::string>{
                     {"proc/self/cgroup", "0::/pod\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/pod/cpu.max", "200000 100000\n"},
                     {"sys/fs/cgroup/pod/memory.max", "1073741824\n"}});
        const auto gauges = gauges_for(shell::read_box_limits(root.path(), 15, 23 * GiB));
        EXPECT_EQ(gauges.at("brelvo_io_threads"), 1u);
        EXPECT_EQ(gauges.at("brelvo_workers"), 2u);
        EXPECT_LE(gauges.at("brelvo_body_budget_bytes") + gauges.at("brelvo_decode_budget_bytes"),
                  GiB / 2);
        EXPECT_GT(gauges.at("brelvo_body_budget_bytes"), 0u);
        EXPECT_GT(gauges.at("brelvo_decode_budget_bytes"), 0u);
    }
    // A large box: budgets capped at 1 GiB each, an I/O thread for every two CPUs.
    const auto large = gauges_for({16, 256 * GiB});
    EXPECT_EQ(large.at("brelvo_io_threads"), 8u);
    EXPECT_EQ(large.at("brelvo_workers"), 16u);
    EXPECT_EQ(large.at("brelvo_body_budget_bytes"), GiB);
    EXPECT_EQ(large.at("brelvo_decode_budget_bytes"), GiB);
    // Memory that cannot be told: the caps.
    EXPECT_EQ(gauges_for({1, 0}).at("brelvo_decode_budget_bytes"), GiB);
}

}  // namespace
