#pragma once
// The threads that run blocking handlers, away from the connections' own threads, and the
// notice that the pool has gone quiet.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace web::detail {

// Runs `report` once the pool has had nothing to do for `after` following some work: once per
// quiet spell, however long it lasts. Work that starts before the spell is over starts the
// wait again once it is done. `Timer` is an Asio waitable timer, or a stand-in whose clock a
// test moves by hand.
template <class Timer>
class BasicQuietWatch {
public:
    // The timer runs on `home`, the report on `report_on`. Without `report` nothing is watched.
    BasicQuietWatch(const boost::asio::any_io_executor& home,
                    boost::asio::any_io_executor report_on, std::chrono::milliseconds after,
                    std::function<void()> report)
        : timer_(home),
          report_on_(std::move(report_on)),
          after_(after),
          report_(std::move(report)) {}

    // Bracket every job; from any thread.
    void job_started() noexcept { busy_.fetch_add(1, std::memory_order_relaxed); }
    void job_finished() {
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) != 1 || !report_) return;
        boost::asio::post(timer_.get_executor(), [this] { watch(); });
    }

    // No report from now on. On the home executor.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    // Restarted whenever the pool runs dry: it fires only once a whole quiet spell has passed.
    void watch() {
        if (stopped_) return;
        timer_.expires_after(after_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopped_ || busy_.load(std::memory_order_acquire) != 0) return;
            boost::asio::post(report_on_, report_);
        });
    }

    Timer timer_;
    boost::asio::any_io_executor report_on_;
    std::chrono::milliseconds after_;
    std::function<void()> report_;
    std::atomic<std::size_t> busy_{0};
    bool stopped_ = false;  // touched on the home executor only
};

// What the pool is told of a job's length.
enum class JobLength { any, short_job };

class WorkerPool {
public:
    // `on_quiet` runs on the pool after each quiet spell of `quiet_after` (see BasicQuietWatch);
    // the watch's timer runs on `home`.
    WorkerPool(unsigned threads, const boost::asio::any_io_executor& home,
               std::chrono::milliseconds quiet_after, std::function<void()> on_quiet);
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

    // No quiet notice from now on (a stop has begun). On the home executor.
    void stop_watching() { quiet_.stop(); }
    // Drops the jobs still queued and waits for those running.
    void join();

private:
    const std::size_t thread_count_;
    boost::asio::thread_pool threads_;
    BasicQuietWatch<boost::asio::steady_timer> quiet_;
    std::atomic<std::size_t> jobs_{0};       // submitted and not yet finished
    std::atomic<std::size_t> long_jobs_{0};  // of those, the ones of any length
};

}  // namespace web::detail
