#include "api/decode_budget.hpp"

namespace api {

DecodeBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
    other.bytes_ = 0;
}

DecodeBudget::Charge::~Charge() {
    if (budget_ != nullptr) budget_->release(bytes_);
}

DecodeBudget::DecodeBudget(std::uint64_t total_bytes, std::chrono::milliseconds longest_wait)
    : total_(total_bytes), longest_wait_(longest_wait) {}

std::optional<DecodeBudget::Charge> DecodeBudget::reserve(std::uint64_t bytes) {
    return reserve(bytes, longest_wait_);
}

std::optional<DecodeBudget::Charge> DecodeBudget::try_reserve(std::uint64_t bytes) {
    return reserve(bytes, std::chrono::milliseconds::zero());
}

bool DecodeBudget::has_room(std::uint64_t bytes) const {
    std::lock_guard lock(mutex_);
    return bytes <= total_ - charged_;
}

std::optional<DecodeBudget::Charge> DecodeBudget::reserve(std::uint64_t bytes,
                                                          std::chrono::milliseconds wait) {
    if (bytes > total_) return std::nullopt;
    std::unique_lock lock(mutex_);
    auto fits = [&] { return bytes <= total_ - charged_; };
    if (!fits()) {
        if (wait <= std::chrono::milliseconds::zero()) return std::nullopt;
        ++waiting_;
        const bool room = room_.wait_for(lock, wait, fits);
        --waiting_;
        if (!room) return std::nullopt;
    }
    charged_ += bytes;
    return Charge(this, bytes);
}

void DecodeBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        charged_ -= bytes;
    }
    // Waiters of different sizes: each checks whether it fits now.
    room_.notify_all();
}

std::uint64_t DecodeBudget::charged_bytes() const {
    std::lock_guard lock(mutex_);
    return charged_;
}

std::size_t DecodeBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace api
