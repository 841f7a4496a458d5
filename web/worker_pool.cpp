#include "web/worker_pool.hpp"

namespace web::detail {

WorkerPool::WorkerPool(unsigned threads, const boost::asio::any_io_executor& home,
                       std::chrono::milliseconds quiet_after, std::function<void()> on_quiet)
    : thread_count_(threads), threads_(threads), quiet_(home, threads_.get_executor(), quiet_after, std::move(on_quiet)) {}

// A job still running reports to the quiet watch when it ends: it must end first.
WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
    threads_.stop();
    threads_.join();
}

}  // namespace web::detail
