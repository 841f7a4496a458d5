#include "web/connection_registry.hpp"

#include <memory>
#include <vector>

#include "web/session.hpp"

namespace web::detail {

bool ConnectionRegistry::admit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    if (count_ >= limit) return false;
    ++count_;
    return true;
}

void ConnectionRegistry::withdraw() {
    std::lock_guard lock(mutex_);
    --count_;
    if (count_ == 0 && stopping() && !torn_down_ && on_emptied_) on_emptied_();
}

void ConnectionRegistry::enlist(Session& session) {
    Entry& entry = session;
    std::lock_guard lock(mutex_);
    if (head_.next_ == nullptr) head_.next_ = head_.prev_ = &head_;
    entry.prev_ = head_.prev_;
    entry.next_ = &head_;
    head_.prev_->next_ = &entry;
    head_.prev_ = &entry;
}

void ConnectionRegistry::forget(Session& session) {
    Entry& entry = session;
    std::lock_guard lock(mutex_);
    if (entry.next_ == nullptr) return;
    entry.prev_->next_ = entry.next_;
    entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    --count_;
    if (count_ == 0 && stopping() && !torn_down_ && on_emptied_) on_emptied_();
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool ConnectionRegistry::stop_all() {
    stopping_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (count_ == 0) return false;
    // Those admitted and not yet enlisted see stopping() once they are.
    for (Entry* entry = head_.next_; entry != nullptr && entry != &head_; entry = entry->next_) {
        auto& session = static_cast<Session&>(*entry);
        // Told on its own thread; a connection that ends meanwhile is simply not found. One
        // being destroyed now waits for this lock to leave the list, and its weak reference
        // has already expired.
        session.loop().post([weak = session.weak_from_this()] {
            if (auto live = weak.lock()) live->stop();
        });
    }
    return true;
}

void ConnectionRegistry::tear_down() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex_);
        torn_down_ = true;
        for (Entry* entry = head_.next_; entry != nullptr && entry != &head_;
             entry = entry->next_) {
            if (auto live = static_cast<Session&>(*entry).weak_from_this().lock()) {
                open.push_back(std::move(live));
            }
        }
    }
    // Each one owns itself while its socket is open; they leave the list as they go.
    for (auto& session : open) session->abandon();
}

}  // namespace web::detail
