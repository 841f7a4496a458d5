#pragma once
// The box the process runs in: how many CPUs it may use and how much memory, as the kernel
// enforces them (affinity mask, cgroup CPU quota, cgroup memory limit), not as the machine
// has them. A container limited to two CPUs on a 64-core host, or a pod limited to 1 GiB on a
// host of 256 GiB, sizes its threads and budgets from the limit.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace shell {

struct BoxLimits {
    unsigned cpus = 1;              // at least 1
    std::uint64_t memory_bytes = 0;  // the smaller of physical memory and the cgroup limit
};

// The cgroup CPU quota of the process, in CPUs (quota / period; 1.5 for "150000 100000"), the
// smallest along its cgroup and that cgroup's ancestors, v2 (`cpu.max`) and v1
// (`cpu.cfs_quota_us` / `cpu.cfs_period_us`) alike. Nothing when no quota is set anywhere.
// `root` is where the proc and cgroup trees are found: "/" for the real ones, a tree of a
// test's own otherwise; the cgroup files are looked up below the mount points that
// `root`/proc/self/mountinfo names, for the cgroup that `root`/proc/self/cgroup names.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root);

// The cgroup memory limit of the process, in bytes, the smallest along its cgroup and its
// ancestors: v2 `memory.max` ("max": none), v1 `memory.limit_in_bytes` (its "unlimited", a
// value near 2^63: none). Nothing when no limit is set anywhere.
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

// The CPUs in the calling thread's affinity mask (taskset, cpuset), at least 1.
unsigned affinity_cpus();

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physical_memory_bytes();

// What the process may use: the affinity mask bounded by the quota (rounded up), the physical
// memory bounded by the cgroup limit. The cgroup part is read below `root`.
BoxLimits read_box_limits(const std::filesystem::path& root, unsigned affinity,
                          std::uint64_t physical_bytes);

}  // namespace shell
