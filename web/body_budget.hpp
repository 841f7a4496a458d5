#pragma once
// One budget for the memory of every request body being received or handled at once. A body
// takes its bytes from the budget as they arrive, never on the strength of a length the client
// announces, and gives them back when its request is done with.

#include <atomic>
#include <cstddef>
#include <utility>

namespace web {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes` if that keeps the total within the limit.
    bool try_take(std::size_t bytes) noexcept {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t bytes) noexcept {
        used_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    std::size_t limit() const noexcept { return limit_; }
    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The part of the budget one body holds; given back when the lease ends. Move-only.
class BodyLease {
public:
    BodyLease() = default;
    explicit BodyLease(BodyBudget& budget) : budget_(&budget) {}
    BodyLease(BodyLease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
    BodyLease& operator=(BodyLease&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::exchange(other.budget_, nullptr);
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }
    ~BodyLease() { release(); }

    // Holds at least `bytes` in all; false (holding what it held) when the budget has no room.
    bool grow_to(std::size_t bytes) noexcept {
        if (bytes <= held_) return true;
        if (budget_ == nullptr || !budget_->try_take(bytes - held_)) return false;
        held_ = bytes;
        return true;
    }
    std::size_t held() const noexcept { return held_; }

    void release() noexcept {
        if (budget_ != nullptr && held_ != 0) budget_->give_back(held_);
        held_ = 0;
    }

private:
    BodyBudget* budget_ = nullptr;
    std::size_t held_ = 0;
};

}  // namespace web
