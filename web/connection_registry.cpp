#include "web/connection_registry.hpp"

#include <boost/asio/post.hpp>

#include "web/session.hpp"

namespace web::detail {

void ConnectionRegistry::enlist(const std::shared_ptr<Session>& session, Executor executor) {
    std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), Enlisted{session, executor});
}

void ConnectionRegistry::forget(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    if (sessions_.empty() && stopping() && !torn_down_ && on_emptied_) on_emptied_();
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

bool ConnectionRegistry::stop_all() {
    stopping_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    for (auto& [raw, enlisted] : sessions_) {
        // Told on its own thread; a connection that ends meanwhile is simply not found.
        boost::asio::post(enlisted.executor, [weak = enlisted.session] {
            if (auto session = weak.lock()) session->stop();
        });
    }
    return !sessions_.empty();
}

void ConnectionRegistry::tear_down() {
    std::lock_guard lock(mutex_);
    torn_down_ = true;
}

}  // namespace web::detail
