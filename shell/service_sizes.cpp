#include "shell/service_sizes.hpp"

#include <algorithm>

namespace shell {

ServiceSizes size_for(const BoxLimits& box) {
    constexpr std::uint64_t most = std::uint64_t{1} << 30;
    // Unknown memory (no physical size, no limit): the budgets' upper bound, as before sizing.
    const std::uint64_t quarter = box.memory_bytes == 0 ? most : box.memory_bytes / 4;
    ServiceSizes sizes;
    // An I/O thread spends a few microseconds of CPU on a request that is not an upload
    // (reading, routing, the trace, the answer), so one keeps up with tens of thousands of
    // requests a second. A second one on a small box mostly competes with the decoders and the
    // clients for the same cores and splits the ready connections into smaller batches, each
    // with its own wake-ups.
    sizes.io_threads = std::max(1u, box.cpus / 2);
    sizes.workers = std::max(1u, box.cpus);
    sizes.body_budget_bytes = static_cast<std::size_t>(std::min(most, quarter));
    sizes.decode_budget_bytes = std::min(most, quarter);
    return sizes;
}

const ServiceSizes& service_sizes() {
    static const ServiceSizes sizes =
        size_for(read_box_limits("/", affinity_cpus(), physical_memory_bytes()));
    return sizes;
}

void show_sizes(web::Metrics& metrics, const ServiceSizes& sizes) {
    metrics.constant("io_threads", "Threads reading and answering connections.", sizes.io_threads);
    metrics.constant("workers", "Threads of the pool that decodes uploads.", sizes.workers);
    metrics.constant("body_budget_bytes",
                     "Memory all request bodies being received or handled may take.",
                     sizes.body_budget_bytes);
    metrics.constant("decode_budget_bytes", "Memory all decodes running at once may take.",
                     sizes.decode_budget_bytes);
}

}  // namespace shell
