// What the counting of one health request costs, alone: the calls the connection makes for a
// keep-alive GET answered in place (bytes received, the request, its answer with its latency,
// bytes sent, and the two clock readings), on two threads at once as on the two I/O threads.
// bench/metrics_cost.sh compares whole servers; this gives the part the counters can take at
// most, without the machine's noise.
//
//   g++ -std=c++20 -O2 -I. bench/metrics_counting_bench.cpp web/metrics.cpp \
//       web/router.cpp -o /tmp/mcb -pthread
//   /tmp/mcb [iterations per thread]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "web/metrics.hpp"

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20'000'000;
    web::Metrics metrics("bench");
    web::Router router;
    router.add(web::Route{"GET", "/", {}, web::Dispatch::in_place});
    router.add(web::Route{"GET", "/api/<m_method>", {}, web::Dispatch::in_place});
    metrics.name_routes(router.patterns());
    const web::RouteResult route = router.route("GET", "/api/status");

    auto work = [&] {
        for (long i = 0; i < iterations; ++i) {
            metrics.received(72);
            const auto started = std::chrono::steady_clock::now();
            const std::size_t slot = web::Metrics::route_slot(route);
            const std::size_t method = web::Metrics::method_slot("GET");
            metrics.request_arrived(slot, method);
            metrics.answered(slot, method, 200, std::chrono::steady_clock::now() - started);
            metrics.sent(190);
        }
    };
    // CPU time, not wall time: on a shared machine the threads also wait for a core.
    const std::clock_t begin = std::clock();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    const double cpu_ns = static_cast<double>(std::clock() - begin) * 1e9 / CLOCKS_PER_SEC;
    std::printf("%.1f ns of CPU per request for counting (2 threads, %ld requests each)\n",
                cpu_ns / (2.0 * static_cast<double>(iterations)), iterations);
    return metrics.exposition().empty();
}
