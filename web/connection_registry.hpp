#pragma once
// Who is connected: every live connection with the executor it runs on, so that a stop can
// tell each one, on its own thread, to end.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace web::detail {

class Session;

// A connection's socket and timers run on the executor of the one I/O context that owns them.
using Executor = boost::asio::io_context::executor_type;

class ConnectionRegistry {
public:
    // `on_emptied` runs when the last connection has gone after a stop began, on the thread
    // that ended it.
    explicit ConnectionRegistry(std::function<void()> on_emptied)
        : on_emptied_(std::move(on_emptied)) {}

    void enlist(const std::shared_ptr<Session>& session, Executor executor);
    void forget(Session* session);
    std::size_t size() const;

    // Tells every connection, on its own thread, to stop; those enlisted later see stopping().
    // True when some connection was left to tell.
    bool stop_all();
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // From here on no thread but the caller's runs, and the executors may be gone: connections
    // destroyed now are forgotten without a word.
    void tear_down();

private:
    struct Enlisted {
        std::weak_ptr<Session> session;
        Executor executor;
    };

    mutable std::mutex mutex_;
    std::unordered_map<Session*, Enlisted> sessions_;
    std::atomic<bool> stopping_{false};
    bool torn_down_ = false;
    std::function<void()> on_emptied_;
};

}  // namespace web::detail
