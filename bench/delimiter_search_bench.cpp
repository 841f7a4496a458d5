// The multipart delimiter search, byte-wise and block-wise, over the bodies that matter: a
// 1280x720 picture's worth of random bytes (compressed data looks so) read from the shared
// cache as the worker finds it (eight bodies in turn, 15 MB, beyond a core's own cache) or
// from the core's own, and 20 MB bodies made to cost the most.
//
//   build-bench/bench/delimiter_search_bench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "web/delimiter_search.hpp"

namespace {

const std::string delimiter = "\r\n----------------------bench1797742675849859779";

std::vector<std::string> random_bodies(std::size_t count) {
    std::mt19937 random(7);
    std::vector<std::string> bodies(count);
    for (auto& body : bodies) {
        body.resize(1866975);
        for (char& c : body) c = static_cast<char>(random());
        body += delimiter;
    }
    return bodies;
}

std::string repeated(const std::string& unit, std::size_t size) {
    std::string body;
    while (body.size() < size) body += unit;
    return body;
}

using Search = std::size_t (*)(std::string_view, std::string_view, std::size_t);

void search_bodies(benchmark::State& state, Search search, std::vector<std::string> bodies,
                   std::string wanted) {
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(search(bodies[next], wanted, 0));
        next = (next + 1) % bodies.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
}

void register_all() {
    const struct {
        const char* name;
        Search search;
    } searches[] = {{"bytewise", web::detail::find_delimiter_bytewise},
                    {"blockwise", web::find_delimiter}};
    const std::size_t hostile = 20u << 20;
    const struct {
        const char* name;
        std::vector<std::string> bodies;
        std::string delimiter;
    } loads[] = {
        {"picture_from_shared_cache", random_bodies(8), delimiter},
        {"picture_from_own_cache", random_bodies(1), delimiter},
        {"all_cr_20MB", {std::string(hostile, '\r')}, "\r\n--XyZ"},
        {"all_crlf_20MB", {repeated("\r\n", hostile)}, "\r\n--XyZ"},
        {"near_misses_20MB", {repeated("\r\n--XyY\r\n--Xy\r", hostile)}, "\r\n--XyZ"},
        // The most candidates the block-wise filter lets through, and the most it compares.
        {"candidate_every_3_bytes_20MB", {repeated("\r\nZ", hostile)}, "\r\n--aZ"},
        {"comparison_every_4_bytes_20MB", {repeated("\r\n-Z", hostile)}, "\r\n--WXyZ"},
    };
    for (const auto& load : loads) {
        for (const auto& search : searches) {
            benchmark::RegisterBenchmark((std::string(load.name) + "/" + search.name).c_str(),
                                         search_bodies, search.search, load.bodies, load.delimiter)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

const bool registered = (register_all(), true);

}  // namespace
