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

    // Runs `job` on one of the threads.
    template <class Job>
    void submit(Job job) {
        quiet_.job_started();
        jobs_.fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(threads_, [this, job = std::move(job)]() mutable {
            job();
            jobs_.fetch_sub(1, std::memory_order_relaxed);
            quiet_.job_finished();
        });
    }

    // Fewer jobs are running or queued than there are threads: a job handed on now starts at
    // once. From any thread; a moment's view.
    bool has_idle_thread() const noexcept {
        return jobs_.load(std::memory_order_relaxed) < thread_count_;
    }

    // No quiet notice from now on (a stop has begun). On the home executor.
    void stop_watching() { quiet_.stop(); }
    // Drops the jobs still queued and waits for those running.
    void join();

private:
    const std::size_t thread_count_;
    boost::asio::thread_pool threads_;
    BasicQuietWatch<boost::asio::steady_timer> quiet_;
    std::atomic<std::size_t> jobs_{0};  // submitted and not yet finished
};

}  // namespace web::detail
