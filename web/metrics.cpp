/*
 * Counts requests, answers, durations and refusals, and renders the totals as Prometheus text.
 * Route, method and status are packed into one 32-bit key, which count_labelled() looks up in the
 * calling thread's table; plain values go to a Tally and durations to a Histogram. exposition()
 * adds up the shards, unpacks the keys and writes each series under its heading. Registration
 * changes plain vectors without a lock, so it has to be finished before other threads count or
 * scrape.
 */
#include "web/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <type_traits>

namespace web {
namespace {

// The index is the method's slot in a key, where it has four bits, so the list can grow to 16
// names at most. Slot 0 stands for any method not listed.
constexpr std::array<std::string_view, 10> method_names = {
    "other", "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"};

// Same order as Metrics::Refusal, whose values index the refusal counters: a reason added to one
// must be added at the same place in the other.
constexpr std::array<std::string_view, 11> listener_refusals = {
    "malformed",      "header_too_large", "body_too_large", "expectation",
    "body_budget",    "connection_limit", "descriptors",    "idle_timeout",
    "header_timeout", "body_timeout",     "write_timeout"};

// A key packs the label slots; its top bit tells a claimed slot from an empty one.
constexpr std::uint32_t claimed = std::uint32_t{1} << 31;
// The route has eleven bits, 20 to 30. Slots above 2047 are clamped and share one series, rather
// than spilling into the claimed bit.
constexpr std::size_t max_route_slot = 0x7ff;

// Route 2 (the first pattern), method 1 (GET) and status 200 give 0x802100c8. The claimed bit
// keeps a key from being 0, the mark of an empty slot, even when route, method and status are all
// 0.
std::uint32_t pack(std::size_t route, std::size_t method, unsigned status) {
    return claimed | static_cast<std::uint32_t>(std::min(route, max_route_slot) << 20) |
           static_cast<std::uint32_t>((method & 0xf) << 16) | (status & 0xffff);
}

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), end);
}

// Plain decimals ("0.0005", not "5e-04"), as scrapers' own clients write them.
void append_number(std::string& out, double value) {
    // Without an exponent the largest double takes 309 digits, which is why the array is this
    // long.
    std::array<char, 352> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed);
    out.append(digits.data(), end);
}

// HELP text: backslash and line feed escaped.
void append_help_text(std::string& out, std::string_view text) {
    // Double quotes stay as they are, since help text is not quoted; label values need
    // append_label_value() instead.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

void append_heading(std::string& out, std::string_view name, std::string_view help,
                    std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    append_help_text(out, help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void append_labels(std::string& out, const Pairs& labels) {
    if (labels.empty()) return;
    out += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first) out += ',';
        first = false;
        out += name;
        out += "=\"";
        append_label_value(out, value);
        out += '"';
    }
    out += '}';
}

void append_sample(std::string& out, std::string_view name, const Pairs& labels,
                   std::uint64_t value) {
    out += name;
    append_labels(out, labels);
    out += ' ';
    append_number(out, value);
    out += '\n';
}

void append_histogram(std::string& out, const std::string& name, std::string_view help,
                      const Histogram& histogram) {
    append_heading(out, name, help, "histogram");
    const auto snapshot = histogram.snapshot();
    const auto& bounds = histogram.upper_bounds();
    // Runs one step past the bounds: the extra bucket is +Inf and holds every observation.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        out += name;
        out += "_bucket{le=\"";
        if (i < bounds.size()) {
            append_number(out, bounds[i]);
        } else {
            out += "+Inf";
        }
        out += "\"} ";
        append_number(out, snapshot.cumulative[i]);
        out += '\n';
    }
    out += name;
    out += "_sum ";
    append_number(out, snapshot.sum_seconds);
    out += '\n';
    out += name;
    out += "_count ";
    append_number(out, snapshot.cumulative.back());
    out += '\n';
}

// A gauge's shards may be read between the rise on one thread and the fall on another.
std::uint64_t gauge_value(const Tally& tally) {
    // A passing total of -1 would turn into 18446744073709551615 when made unsigned, so it is
    // shown as 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, tally.value()));
}

// Joins several lambdas into one callable for std::visit, which picks by the alternative's type;
// an alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

std::int64_t Tally::value() const noexcept {
    std::int64_t total = 0;
    // A single shard can be negative, when a gauge rose on one thread and fell on another; only
    // the sum over the shards has a meaning.
    for (const auto& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
    return total;
}

std::vector<double> duration_buckets() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Histogram::Histogram(std::vector<double> upper_bounds_seconds)
    : bounds_(std::move(upper_bounds_seconds)) {
    // The upper limit protects the fixed array of buckets in each shard; the order is what lets
    // observe() stop at the first bound that fits.
    if (bounds_.size() > max_bounds || !std::is_sorted(bounds_.begin(), bounds_.end())) {
        throw std::invalid_argument("a histogram takes up to 24 ascending bounds");
    }
    // Bounds are kept in whole nanoseconds too, so observe() compares integers: 0.5 becomes
    // 500000000.
    for (double bound : bounds_) bounds_ns_.push_back(static_cast<std::int64_t>(bound * 1e9));
}

void Histogram::observe(std::chrono::nanoseconds duration) noexcept {
    const std::int64_t ns = duration.count();
    // Finds the first bound not below the duration. With the default bounds 3 ms passes 0.5, 1 and
    // 2.5 ms and lands in bucket 3 (5 ms). A duration equal to a bound stays in its bucket, as
    // "le" means less or equal; one above the last bound ends in +Inf.
    std::size_t bucket = 0;
    while (bucket < bounds_ns_.size() && ns > bounds_ns_[bucket]) ++bucket;
    auto& shard = shards_[metrics_detail::this_shard()];
    shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    shard.sum_ns.fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot snapshot;
    snapshot.cumulative.assign(bounds_.size() + 1, 0);
    std::int64_t sum_ns = 0;
    // Other threads may be observing meanwhile, so the sum can briefly include a duration that the
    // buckets lack, or the reverse.
    for (const auto& shard : shards_) {
        for (std::size_t i = 0; i <= bounds_.size(); ++i) {
            snapshot.cumulative[i] += shard.buckets[i].load(std::memory_order_relaxed);
        }
        sum_ns += shard.sum_ns.load(std::memory_order_relaxed);
    }
    // Shards hold separate counts per bucket; the format wants running totals. Counts of 2, 1, 0,
    // 3 become 2, 3, 3, 6.
    for (std::size_t i = 1; i < snapshot.cumulative.size(); ++i) {
        snapshot.cumulative[i] += snapshot.cumulative[i - 1];
    }
    snapshot.sum_seconds = static_cast<double>(sum_ns) / 1e9;
    return snapshot;
}

Metrics::Metrics(std::string prefix)
    : prefix_(std::move(prefix)),
      routes_{"unmatched", "refused"},
      request_seconds_(duration_buckets()) {
    // The built-in reasons go in first, so that their ids equal the enum's values and an
    // application's own start at 11.
    refusal_reasons_.assign(listener_refusals.begin(), listener_refusals.end());
    for (std::size_t i = 0; i < metrics_detail::shard_count; ++i) {
        tables_.push_back(std::make_unique<LabelTable>());
    }
}

void Metrics::name_routes(std::vector<std::string> patterns) {
    // Keeps the two fixed slots and drops earlier patterns, so a second call replaces the names
    // instead of adding to them.
    routes_.resize(2);
    for (auto& pattern : patterns) routes_.push_back(std::move(pattern));
}

Histogram& Metrics::histogram(std::string name, std::string help,
                              std::vector<double> upper_bounds_seconds) {
    // The histogram lives on the heap, so the returned reference stays valid when the vector grows
    // with later registrations.
    histograms_.emplace_back(Named{prefix_ + "_" + std::move(name), std::move(help)},
                             std::make_unique<Histogram>(std::move(upper_bounds_seconds)));
    return *histograms_.back().second;
}

void Metrics::info(std::string name, std::string help, Pairs labels) {
    infos_.push_back(
        Info{Named{prefix_ + "_" + std::move(name), std::move(help)}, std::move(labels)});
}

void Metrics::constant(std::string name, std::string help, std::uint64_t value) {
    infos_.push_back(Info{Named{prefix_ + "_" + std::move(name), std::move(help)}, {}, value});
}

std::size_t Metrics::refusal_reason(std::string reason) {
    // The counters are a fixed array of 32; with 11 built-in reasons an application can add 21.
    if (refusal_reasons_.size() == max_refusal_reasons) {
        throw std::length_error("too many refusal reasons");
    }
    refusal_reasons_.push_back(std::move(reason));
    return refusal_reasons_.size() - 1;
}

std::size_t Metrics::route_slot(const RouteResult& route) noexcept {
    // Patterns start at slot 2, after "unmatched" and "refused": pattern 0 counts in slot 2. A
    // refused method and an OPTIONS request still count under the path's pattern, which is why
    // they carry its index.
    return std::visit(
        Overloaded{[](const RouteMatch& match) { return 2 + match.route->pattern_index; },
                   [](const RouteNotFound&) { return std::size_t{0}; },
                   [](const RouteMethodNotAllowed& other) { return 2 + other.pattern_index; },
                   [](const RouteOptions& options) { return 2 + options.pattern_index; }},
        route);
}

std::size_t Metrics::method_slot(std::string_view method) noexcept {
    // The match is exact and case-sensitive. Whatever else a client sends falls into slot 0, so
    // invented methods cannot create new series.
    for (std::size_t i = 1; i < method_names.size(); ++i) {
        if (method == method_names[i]) return i;
    }
    return 0;
}

void Metrics::count_labelled(std::uint32_t key) noexcept {
    auto& slots = tables_[metrics_detail::this_shard()]->slots;
    // Multiplicative hashing: the product wraps at 32 bits and its top nine bits give a start from
    // 0 to 511. The shift depends on the table's size, so the two must change together.
    std::size_t at = (key * 2654435761u) >> (32 - 9);
    static_assert(table_size == 512);
    for (std::size_t probes = 0; probes < table_size; ++probes, at = (at + 1) % table_size) {
        auto& slot = slots[at];
        std::uint32_t found = slot.key.load(std::memory_order_relaxed);
        // Threads that share a shard can race for an empty slot. The loser finds the winner's key
        // in `found`: if it is the same key it counts here, otherwise it probes on. Keys are never
        // removed, so an empty slot proves that the key is not further along.
        if (found == 0 && slot.key.compare_exchange_strong(found, key, std::memory_order_relaxed)) {
            found = key;
        }
        if (found == key) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Every slot was tried and holds another key; the count is lost to its series but shows in
    // label_overflow_total.
    dropped_labels_.add();
}

void Metrics::request_arrived(std::size_t route, std::size_t method) noexcept {
    // Status 0 marks an arrival, which keeps requests and answers apart in the same table.
    count_labelled(pack(route, method, 0));
}

void Metrics::answered(std::size_t route, std::size_t method, unsigned status,
                       std::chrono::nanoseconds elapsed) noexcept {
    count_labelled(pack(route, method, status));
    request_seconds_.observe(elapsed);
}

Metrics::Refusal Metrics::refusal_for(unsigned status) noexcept {
    switch (status) {
        case 431:
            return Refusal::header_too_large;
        case 413:
            return Refusal::body_too_large;
        case 417:
            return Refusal::expectation;
        // The connection limit and exhausted descriptors are answered with 503 as well, so this
        // mapping cannot tell them apart: they have to be counted by passing their own reason to
        // refused().
        case 503:
            return Refusal::body_budget;
        default:
            return Refusal::malformed;
    }
}

void Metrics::refused(std::size_t reason) noexcept {
    // An id outside the array is ignored, as this may not throw.
    if (reason < max_refusal_reasons) refusals_[reason].add();
}

std::string Metrics::exposition() const {
    // Merges the shards' tables, where one key can appear several times, and sorts by route, then
    // method, then status, so scrapes list series in a stable order.
    std::map<std::uint32_t, std::uint64_t> labelled;
    for (const auto& table : tables_) {
        for (const auto& slot : table->slots) {
            const std::uint32_t key = slot.key.load(std::memory_order_relaxed);
            if (key != 0) labelled[key] += slot.count.load(std::memory_order_relaxed);
        }
    }
    const std::string http = prefix_ + "_http_";
    std::string out;
    out.reserve(8192);

    // Two passes over the same map, because the format wants all samples of a metric together
    // under its heading.
    for (bool answers : {false, true}) {
        const std::string name = http + (answers ? "responses_total" : "requests_total");
        append_heading(out, name,
                       answers ? "Answers sent, by route pattern, method and status; refused "
                                 "requests under the route \"refused\"."
                               : "Requests handed to the application, by route pattern and method.",
                       "counter");
        for (const auto& [key, count] : labelled) {
            const unsigned status = key & 0xffff;
            if ((status != 0) != answers) continue;
            // The claimed bit has to go before the shift: 0x802100c8 gives route 2, not 2050. A
            // slot without a registered name is shown as "other".
            const std::size_t route = (key & ~claimed) >> 20;
            Pairs labels{{"route", route < routes_.size() ? routes_[route] : "other"},
                         {"method", std::string(method_names[(key >> 16) & 0xf])}};
            if (answers) labels.emplace_back("status", std::to_string(status));
            append_sample(out, name, labels, count);
        }
    }
    append_histogram(out, http + "request_duration_seconds",
                     "Time from a request's complete header block to its answer being handed to "
                     "the connection.",
                     request_seconds_);

    const std::string refusals = http + "refusals_total";
    append_heading(out, refusals,
                   "Requests refused and connections cut off, by reason (limits, budgets, "
                   "time-outs).",
                   "counter");
    // Reasons not yet counted are written too, with 0, so each series exists from the first
    // scrape.
    for (std::size_t i = 0; i < refusal_reasons_.size(); ++i) {
        append_sample(out, refusals, {{"reason", refusal_reasons_[i]}},
                      static_cast<std::uint64_t>(refusals_[i].value()));
    }

    struct Plain {
        const char* name;
        const char* help;
        const char* type;
        const Tally& tally;
    };
    // Each row refers to its tally, since atomics cannot be copied. Counters pass through
    // gauge_value() too, which leaves totals of 0 or more unchanged.
    for (const auto& [name, help, type, tally] : std::initializer_list<Plain>{
             {"received_bytes_total", "Bytes read from client connections.", "counter",
              received_bytes_},
             {"sent_bytes_total", "Bytes of answers handed to client connections.", "counter",
              sent_bytes_},
             {"connections_accepted_total", "Connections accepted, also those turned away.",
              "counter", accepted_},
             {"connections_open", "Connections open now.", "gauge", open_},
             {"worker_jobs_total", "Requests handed to the worker pool.", "counter", handed_},
             {"worker_queue_depth", "Requests waiting for a worker of the pool.", "gauge", queued_},
             {"workers_busy", "Workers of the pool handling a request now.", "gauge", busy_},
             {"label_overflow_total", "Counts of requests that found no room for their labels.",
              "counter", dropped_labels_}}) {
        append_heading(out, http + name, help, type);
        append_sample(out, http + name, {}, gauge_value(tally));
    }

    for (const auto& [named, histogram] : histograms_) {
        append_histogram(out, named.name, named.help, *histogram);
    }
    // Fixed values go out as gauges: info() leaves the value at its default of 1, constant()
    // leaves the labels empty.
    for (const auto& info : infos_) {
        append_heading(out, info.named.name, info.named.help, "gauge");
        append_sample(out, info.named.name, info.labels, info.value);
    }
    return out;
}

}  // namespace web
