#pragma once
// The threads that run blocking handlers, away from the connections' own threads, and the
// notice that the pool has gone quiet.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "web/event_loop.hpp"

namespace web::detail {

// Runs `report` once the pool has had nothing to do for `after` following some work: once per
// quiet spell, however long it lasts. Work that starts before the spell is over starts the
// wait again once it is done. The wait is a timer of the `home` loop; the report is handed to
// `run_report`, which runs it where it belongs.
class QuietWatch {
public:
    using Runner = std::function<void(const std::function<void()>&)>;

    // Without `report` nothing is watched.
    QuietWatch(EventLoop& home, std::chrono::milliseconds after, std::function<void()> report,
               Runner run_report)
        : home_(home),
          timer_(home.timers(), this,
                 [](void* watch) noexcept { static_cast<QuietWatch*>(watch)->on_quiet(); }),
          after_(after),
          report_(std::move(report)),
          run_report_(std::move(run_report)) {}

    // Bracket every job; from any thread.
    void job_started() noexcept { busy_.fetch_add(1, std::memory_order_relaxed); }
    void job_finished() noexcept {
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) != 1 || !report_) return;
        try {
            home_.post([this] { watch(); });
        } catch (const std::exception&) {
            // No room to hand the watch on: this quiet spell goes unreported, a later one not.
        }
    }

    // No report from now on. On the home loop's thread.
    void stop() noexcept {
        stopped_ = true;
        timer_.cancel();
    }

private:
    // Moved on whenever the pool runs dry: it fires only once a whole quiet spell has passed.
    void watch() noexcept {
        if (!stopped_) timer_.set(after_);
    }
    void on_quiet() noexcept {
        if (stopped_ || busy_.load(std::memory_order_acquire) != 0) return;
        try {
            run_report_(report_);
        } catch (const std::exception&) {
            // No room to hand the report on: the next quiet spell reports.
        }
    }

    EventLoop& home_;
    Timer timer_;
    std::chrono::milliseconds after_;
    std::function<void()> report_;
    Runner run_report_;
    std::atomic<std::size_t> busy_{0};
    bool stopped_ = false;  // touched on the home loop's thread only
};

// What the pool is told of a job's length.
enum class JobLength { any, short_job };

class WorkerPool {
public:
    // `on_quiet` runs on the pool after each quiet spell of `quiet_after` (see QuietWatch); the
    // watch's timer runs on `home`.
    WorkerPool(unsigned threads, EventLoop& home, std::chrono::milliseconds quiet_after,
               std::function<void()> on_quiet);
    // Waits for the jobs running; those still queued are dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on one of the threads. A short job is one whose cost its route bounded (the
    // in-place test passed): a fraction of a millisecond.
    template <class Job>
    void submit(Job job, JobLength length = JobLength::any) {
        const bool any_length = length == JobLength::any;
        quiet_.job_started();
        jobs_.fetch_add(1, std::memory_order_relaxed);
        if (any_length) long_jobs_.fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(threads_, [this, any_length, job = std::move(job)]() mutable {
            job();
            if (any_length) long_jobs_.fetch_sub(1, std::memory_order_relaxed);
            jobs_.fetch_sub(1, std::memory_order_relaxed);
            quiet_.job_finished();
        });
    }

    // A short job handed on now starts at once or within a few short jobs' time: a thread is
    // idle, or no job of any length is running or queued and fewer than `short_backlog` short
    // jobs wait for each thread. A thread that finds the next job queued goes on without
    // sleeping and being woken again. From any thread; a moment's view.
    bool takes_short_job() const noexcept {
        const std::size_t jobs = jobs_.load(std::memory_order_relaxed);
        return jobs < thread_count_ || (long_jobs_.load(std::memory_order_relaxed) == 0 &&
                                        jobs < thread_count_ * (1 + short_backlog));
    }
    static constexpr std::size_t short_backlog = 2;

    // No quiet notice from now on (a stop has begun). On the home loop's thread.
    void stop_watching() { quiet_.stop(); }
    // Drops the jobs still queued and waits for those running.
    void join();

private:
    const std::size_t thread_count_;
    boost::asio::thread_pool threads_;
    QuietWatch quiet_;
    std::atomic<std::size_t> jobs_{0};       // submitted and not yet finished
    std::atomic<std::size_t> long_jobs_{0};  // of those, the ones of any length
};

}  // namespace web::detail
