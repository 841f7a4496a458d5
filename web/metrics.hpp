#pragma once
// The HTTP layer's counters and their exposition in the Prometheus text format (version
// 0.0.4). Counting is lock-free: every value is split into per-thread shards of relaxed
// atomics, each on its own cache line, and only a scrape adds the shards up. Series are
// registered while the application is made, before anything is served; afterwards only counted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.hpp"
#include "web/router.hpp"

namespace web {

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

namespace metrics_detail {

// Enough for the threads of a server (I/O threads and the worker pool); threads beyond it
// share shards, which stays correct, only slower.
inline constexpr std::size_t shard_count = 16;

// The shard of the calling thread: threads take shards in turn as they first count.
inline std::size_t this_shard() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine =
        next.fetch_add(1, std::memory_order_relaxed) % shard_count;
    return mine;
}

struct alignas(64) Cell {
    std::atomic<std::int64_t> value{0};
};

}  // namespace metrics_detail

// A value that goes up (a counter) or up and down (a gauge).
class Tally {
public:
    void add(std::int64_t amount = 1) noexcept {
        cells_[metrics_detail::this_shard()].value.fetch_add(amount, std::memory_order_relaxed);
    }
    std::int64_t value() const noexcept;

private:
    std::array<metrics_detail::Cell, metrics_detail::shard_count> cells_;
};

// Observations sorted into fixed buckets, with their sum kept in nanoseconds.
class Histogram {
public:
    // Up to 24 ascending bounds; +Inf follows them.
    explicit Histogram(std::vector<double> upper_bounds_seconds);
    void observe(std::chrono::nanoseconds duration) noexcept;

    struct Snapshot {
        std::vector<std::uint64_t> cumulative;  // per bound, then +Inf: the last is the count
        double sum_seconds = 0;
    };
    Snapshot snapshot() const;
    const std::vector<double>& upper_bounds() const { return bounds_; }

private:
    // One shard: a count per bucket (the last is +Inf) and the sum. The count is the buckets'
    // total, so that a scrape never shows a count apart from its buckets.
    static constexpr std::size_t max_bounds = 24;
    struct alignas(64) Shard {
        std::array<std::atomic<std::uint64_t>, max_bounds + 1> buckets{};
        std::atomic<std::int64_t> sum_ns{0};
    };
    std::vector<double> bounds_;
    std::vector<std::int64_t> bounds_ns_;
    std::array<Shard, metrics_detail::shard_count> shards_;
};

// The default buckets for durations, in seconds: half a millisecond to ten seconds.
std::vector<double> duration_buckets();

class Metrics {
public:
    // Why the listener refused a request or cut off a connection. Applications may add
    // reasons of their own (refusal_reason()).
    enum class Refusal : std::size_t {
        malformed,         // 400: framing, header syntax, request target
        header_too_large,  // 431
        body_too_large,    // 413
        expectation,       // 417
        body_budget,       // 503: no room for the body in the shared budget
        connection_limit,  // 503: at the connection limit
        descriptors,       // 503: out of file descriptors
        idle_timeout,      // no request on an open connection in time
        header_timeout,    // a header block begun but not finished in time
        body_timeout,
        write_timeout,
    };

    // `prefix` starts every series name ("<prefix>_http_requests_total").
    explicit Metrics(std::string prefix);
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // --- registration, before serving ---
    // The route patterns, in the router's order (Router::patterns()).
    void name_routes(std::vector<std::string> patterns);
    // A histogram of durations of the application's own, named "<prefix>_<name>".
    Histogram& histogram(std::string name, std::string help,
                         std::vector<double> upper_bounds_seconds = duration_buckets());
    // A gauge that is always 1 and says what its labels say (a version, for instance).
    void info(std::string name, std::string help, Pairs labels);
    // A gauge whose value is fixed when the server is made (a thread count, a budget).
    void constant(std::string name, std::string help, std::uint64_t value);
    // A reason of the application's own for refusals_total; count it with refused(id).
    std::size_t refusal_reason(std::string reason);

    // --- counting, from any thread ---
    // The label slot of a request's route: its pattern, or unmatched.
    static std::size_t route_slot(const RouteResult& route) noexcept;
    // Refused by the listener before routing.
    static constexpr std::size_t refused_slot = 1;
    static std::size_t method_slot(std::string_view method) noexcept;

    void request_arrived(std::size_t route, std::size_t method) noexcept;
    void answered(std::size_t route, std::size_t method, unsigned status,
                  std::chrono::nanoseconds elapsed) noexcept;
    void received(std::size_t bytes) noexcept {
        received_bytes_.add(static_cast<std::int64_t>(bytes));
    }
    void sent(std::size_t bytes) noexcept { sent_bytes_.add(static_cast<std::int64_t>(bytes)); }
    void connection_accepted() noexcept { accepted_.add(); }
    void connection_opened() noexcept { open_.add(); }
    void connection_closed() noexcept { open_.add(-1); }
    void job_queued() noexcept {
        handed_.add();
        queued_.add();
    }
    void job_started() noexcept {
        queued_.add(-1);
        busy_.add();
    }
    void job_finished() noexcept { busy_.add(-1); }
    void refused(Refusal reason) noexcept { refused(static_cast<std::size_t>(reason)); }
    // The reason counted for a refusal answered with `status` (400 for any other).
    static Refusal refusal_for(unsigned status) noexcept;
    void refused(std::size_t reason) noexcept;

    // The whole exposition, every series with its HELP and TYPE lines.
    std::string exposition() const;

private:
    // Requests (status 0) and answers by route, method and status, in a small open-addressed
    // table per shard: a key is claimed once by compare-and-swap, then only counted.
    struct Slot {
        std::atomic<std::uint32_t> key{0};
        std::atomic<std::uint64_t> count{0};
    };
    static constexpr std::size_t table_size = 512;
    struct alignas(64) LabelTable {
        std::array<Slot, table_size> slots;
    };
    void count_labelled(std::uint32_t key) noexcept;

    struct Named {
        std::string name;
        std::string help;
    };
    struct Info {
        Named named;
        Pairs labels;
        std::uint64_t value = 1;
    };

    std::string prefix_;
    std::vector<std::string> routes_;  // slot 0: unmatched, 1: refused, then the patterns
    std::vector<std::string> refusal_reasons_;
    static constexpr std::size_t max_refusal_reasons = 32;
    std::array<Tally, max_refusal_reasons> refusals_;
    std::vector<std::unique_ptr<LabelTable>> tables_;
    Tally dropped_labels_;  // counts that found their table full
    Histogram request_seconds_;
    Tally received_bytes_;
    Tally sent_bytes_;
    Tally accepted_;
    Tally open_;
    Tally handed_;  // requests ever handed to the worker pool
    Tally queued_;
    Tally busy_;
    std::vector<std::pair<Named, std::unique_ptr<Histogram>>> histograms_;
    std::vector<Info> infos_;
};

// Appends `value` as a label value: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);

}  // namespace web
