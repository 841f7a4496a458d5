// Cost of the console log on the request path: each request writes about six records.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>

#include "shell/console/console_log.hpp"

namespace {

using namespace std::chrono;

// Times the variant that returns a fresh string, against the reused buffer of BM_AppendTimestamp
// below.
void BM_FormatTimestamp(benchmark::State& state) {
    console::TimePoint when = sys_days{2026y / 12 / 15} + 9h + 41min + 7s + 123456us;
    for (auto _ : state) {
        benchmark::DoNotOptimize(console::format_timestamp(when, 3600));
        // Moves the time on so that no two calls get the same input; the whole second changes once
        // in 1,000 iterations.
        when += 1ms;
    }
}
BENCHMARK(BM_FormatTimestamp);

// The same without the string's allocation, as a record's buffer is reused for it.
void BM_AppendTimestamp(benchmark::State& state) {
    console::TimePoint when = sys_days{2026y / 12 / 15} + 9h + 41min + 7s + 123456us;
    std::string out;
    for (auto _ : state) {
        // Keeps the capacity, so after the first pass the append has room without allocating.
        out.clear();
        console::append_timestamp(out, when, 3600);
        benchmark::DoNotOptimize(out.data());
        when += 1ms;
    }
}
BENCHMARK(BM_AppendTimestamp);

// A typical JSON response body: 343 bytes, printable, double quotes and no single quote.
std::string json_body() {
    std::string body =
        R"({"model":"classifier-v3","elapsed_ms":41.7,"predictions":[)"
        R"({"label":"tabby cat","score":0.9131},{"label":"tiger cat","score":0.0542},)"
        R"({"label":"egyptian cat","score":0.0207},{"label":"lynx","score":0.0061}],)"
        R"("image":{"width":1024,"height":768,"format":"jpeg"},"request_id":")";
    // Pads the request id to the fixed total, less 2 for the closing quote and brace: the text
    // above is 271 bytes, so 70 are added. Text longer than 341 bytes would make this unsigned
    // subtraction wrap.
    body.append(343 - body.size() - 2, 'f');
    body += "\"}";
    return body;
}

std::string random_bytes(std::size_t size) {
    // A fixed seed gives the same bytes on every run, so results stay comparable.
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // Keeps the low 8 bits of each 64-bit draw.
        c = static_cast<char>(random());
    }
    return bytes;
}

void byte_literal_of(benchmark::State& state, const std::string& bytes) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        console::append_byte_literal(out, bytes);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes, not the longer escaped output, so the rate is per byte of body.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ByteLiteralJson343(benchmark::State& state) {
    // Static because the library calls this function repeatedly while it settles the iteration
    // count.
    static const std::string body = json_body();
    byte_literal_of(state, body);
}
BENCHMARK(BM_ByteLiteralJson343);

void BM_ByteLiteralRandom1MiB(benchmark::State& state) {
    static const std::string bytes = random_bytes(1 << 20);
    byte_literal_of(state, bytes);
}
BENCHMARK(BM_ByteLiteralRandom1MiB);

// A request-path record: a short line of text, as most records are, through the real clock and
// local zone.
void log_records(benchmark::State& state) {
    for (auto _ : state) {
        VondoMessage("127.0.0.1 - POST /v1/inference HTTP/1.1 200 343 41.7ms");
    }
    state.SetItemsProcessed(state.iterations());
}

// Holds the previous console from setup to teardown. There is one slot, so a second install before
// the restore would lose it.
console::Console displaced;

void install_null_sink(const benchmark::State&) {
    displaced = console::install_console(console::Console{
        [](const console::Piece& piece) { benchmark::DoNotOptimize(piece.text.data()); }, nullptr,
        nullptr});
}

void restore_console(const benchmark::State&) { console::install_console(std::move(displaced)); }

void BM_RecordToNullSink(benchmark::State& state) { log_records(state); }
BENCHMARK(BM_RecordToNullSink)
    ->Setup(install_null_sink)
    ->Teardown(restore_console)
    ->Threads(1)
    ->Threads(2);

int saved_stdout = -1;

// The benchmark's own report goes to stdout too: flush it before fd 1 points elsewhere.
void stdout_to_dev_null(const benchmark::State&) {
    std::cout.flush();
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The copy must be taken before dup2 replaces fd 1, or the real stdout could not be restored.
    saved_stdout = dup(STDOUT_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
}

void stdout_back(const benchmark::State&) {
    // Records still buffered must go out while fd 1 is /dev/null, or they would land in the
    // benchmark's report.
    console::flush_stdout();
    dup2(saved_stdout, STDOUT_FILENO);
    // Setup makes a new copy for each run, so this one is closed to avoid leaking a descriptor.
    close(saved_stdout);
}

void BM_RecordToDevNull(benchmark::State& state) { log_records(state); }
BENCHMARK(BM_RecordToDevNull)
    ->Setup(stdout_to_dev_null)
    ->Teardown(stdout_back)
    ->Threads(1)
    ->Threads(2);

void BM_BytesRecordToDevNull(benchmark::State& state) {
    // With two threads, one initialises the body while the other waits; afterwards both only read
    // it.
    static const std::string body = json_body();
    for (auto _ : state) {
        VondoMessage(console::Bytes{body});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BytesRecordToDevNull)
    ->Setup(stdout_to_dev_null)
    ->Teardown(stdout_back)
    ->Threads(1)
    ->Threads(2);

}  // namespace
