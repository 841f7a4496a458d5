// Reference decoder for bench/inference.sh: how many images the bare codec can decode per second
// on this machine, with nothing around it (no HTTP, no multipart parsing, no logging).
//
//   decode_bench make OUT.png [WIDTH HEIGHT [NOISE]]
//       Writes a WIDTHxHEIGHT (default 1280x720) 8-bit BGR PNG: a smooth colour gradient with
//       some deterministic noise on top, so that it compresses like a camera picture rather
//       than a flat test card. NOISE (default 12) is the noise amplitude in grey levels.
//
//   decode_bench decode IN.png [THREADS [SECONDS]]
//       Decodes the same bytes with cv::imdecode(IMREAD_UNCHANGED) in a loop on THREADS threads
//       (default: std::thread::hardware_concurrency(), the size of the service's worker pool)
//       for SECONDS seconds (default 10), then prints one key=value line per figure.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the whole process (all threads), in seconds.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int usage() {
    std::fprintf(stderr,
                 "usage: decode_bench make OUT.png [WIDTH HEIGHT [NOISE]]\n"
                 "       decode_bench decode IN.png [THREADS [SECONDS]]\n");
    return 2;
}

int make_png(const std::string& path, int width, int height, int noise) {
    cv::Mat picture(height, width, CV_8UC3);
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < height; ++y) {
        auto* row = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            const int base[3] = {255 * x / std::max(1, width - 1), 255 * y / std::max(1, height - 1),
                                 255 * (x + y) / std::max(1, width + height - 2)};
            for (int c = 0; c < 3; ++c) {
                row[x][c] = cv::saturate_cast<std::uint8_t>(base[c] + (noise ? jitter(random) : 0));
            }
        }
    }
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".png", picture, bytes)) {
        std::fprintf(stderr, "decode_bench: cv::imencode failed\n");
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "decode_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("png=%s width=%d height=%d bytes=%zu\n", path.c_str(), width, height, bytes.size());
    return 0;
}

int decode_loop(const std::string& path, unsigned threads, double seconds) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "decode_bench: cannot read %s\n", path.c_str());
        return 1;
    }
    // The same kind of view the service hands to the decoder: a 1xN row over bytes it does not own.
    const cv::Mat bytes(1, static_cast<int>(file.size()), CV_8UC1, const_cast<char*>(file.data()));
    {
        const cv::Mat probe = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        if (probe.empty()) {
            std::fprintf(stderr, "decode_bench: %s does not decode\n", path.c_str());
            return 1;
        }
        std::printf("image=%dx%d channels=%d bytes=%zu\n", probe.cols, probe.rows, probe.channels(),
                    file.size());
    }

    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::uint64_t> counts(threads, 0);
    std::vector<std::thread> workers;
    const auto run_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point start;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const auto deadline = start + run_for;
            std::uint64_t done = 0;
            do {
                cv::Mat img = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
                if (img.empty()) failed = true;
                ++done;
            } while (Clock::now() < deadline);
            counts[t] = done;
        });
    }
    const double cpu_start = process_cpu_seconds();
    start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    if (failed) {
        std::fprintf(stderr, "decode_bench: a decode failed\n");
        return 1;
    }

    std::uint64_t total = 0;
    for (auto count : counts) total += count;
    const double rate = static_cast<double>(total) / elapsed;
    // Wall time per decode on one thread, and CPU time per decode: the two differ when other
    // processes take some of the CPUs away.
    std::printf("threads=%u seconds=%.2f decodes=%llu decodes_per_s=%.2f ms_per_decode_per_thread=%.3f "
                "cpu_seconds=%.2f cpu_ms_per_decode=%.3f\n",
                threads, elapsed, static_cast<unsigned long long>(total), rate,
                1000.0 * elapsed * threads / static_cast<double>(total), cpu,
                1000.0 * cpu / static_cast<double>(total));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const std::string path = argv[2];
    if (mode == "make") {
        const int width = argc > 3 ? std::atoi(argv[3]) : 1280;
        const int height = argc > 4 ? std::atoi(argv[4]) : 720;
        const int noise = argc > 5 ? std::atoi(argv[5]) : 12;
        if (width <= 0 || height <= 0 || noise < 0 || noise > 255) return usage();
        return make_png(path, width, height, noise);
    }
    if (mode == "decode") {
        const unsigned threads =
            argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::max(1u, std::thread::hardware_concurrency());
        const double seconds = argc > 4 ? std::atof(argv[4]) : 10.0;
        if (threads == 0 || seconds <= 0) return usage();
        return decode_loop(path, threads, seconds);
    }
    return usage();
}
