#pragma once
// The sizes the service takes for itself, from the box it runs in: its threads from the CPUs it
// may use, its memory budgets from the memory it may use.

#include <cstddef>
#include <cstdint>

#include "shell/box_limits.hpp"
#include "web/metrics.hpp"

namespace shell {

struct ServiceSizes {
    unsigned io_threads = 1;
    unsigned workers = 1;  // the pool that decodes uploads
    std::size_t body_budget_bytes = 0;
    std::uint64_t decode_budget_bytes = 0;
};

// Each budget is the smaller of 1 GiB and a quarter of the memory: together they leave at least
// half of it to the process's own code, heap reserve and connections. One I/O thread for every
// two CPUs, at least one, and one decode worker for each CPU.
ServiceSizes size_for(const BoxLimits& box);

// The sizes for this process's box, read once (affinity mask, cgroup quota and limit below "/",
// physical memory) on the first call; later calls give the same.
const ServiceSizes& service_sizes();

// Shows `sizes` as gauges of `metrics`: io_threads, workers, body_budget_bytes,
// decode_budget_bytes.
void show_sizes(web::Metrics& metrics, const ServiceSizes& sizes);

}  // namespace shell
