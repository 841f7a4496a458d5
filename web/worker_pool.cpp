#include "web/worker_pool.hpp"

namespace web::detail {

WorkerPool::WorkerPool(unsigned threads, EventLoop& home, std::chrono::milliseconds quiet_after,
                       std::function<void()> on_quiet)
    : thread_count_(threads),
      threads_(threads),
      quiet_(home, quiet_after, std::move(on_quiet),
             [this](const std::function<void()>& report) { boost::asio::post(threads_, report); }) {
}

// A job still running reports to the quiet watch when it ends: it must end first.
WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
    threads_.stop();
    threads_.join();
}

}  // namespace web::detail
