#pragma once
// Who is connected: every live connection, so that a stop can tell each one, on its own thread,
// to end. The connections are linked through a place in each of them: enlisting one allocates
// nothing, and the registry holds no memory of its own that grows with the connections.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace web::detail {

class Session;

class ConnectionRegistry {
public:
    // A connection's place in the registry.
    class Entry {
        friend class ConnectionRegistry;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;  // null while the connection is not enlisted
    };

    // `on_emptied` runs when the last connection has gone after a stop began, on the thread
    // that ended it.
    explicit ConnectionRegistry(std::function<void()> on_emptied)
        : on_emptied_(std::move(on_emptied)) {}

    // Counts one more connection, unless `limit` are there already: false then. A connection
    // admitted is then made and enlisted, or withdrawn.
    bool admit(std::size_t limit);
    void withdraw();
    // `session` derives from Entry; it is told to stop on its own loop. Forgetting it ends
    // what its admission counted.
    void enlist(Session& session);
    void forget(Session& session);
    std::size_t size() const;

    // Tells every connection, on its own thread, to stop; those enlisted later see stopping().
    // True when some connection was left to tell.
    bool stop_all();
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // From here on no thread but the caller's runs, and the loops do not run again: the
    // connections still open are ended at once, and those destroyed now are forgotten without
    // a word.
    void tear_down();
    bool torn_down() const { return torn_down_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    Entry head_;  // the list is a ring through it
    std::size_t count_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> torn_down_{false};
    std::function<void()> on_emptied_;
};

}  // namespace web::detail
