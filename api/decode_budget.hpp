#pragma once
// The memory that decodes running at once may take together. Each decode is charged what its
// header says it will cost before its decoder runs, and gives it back when it ends; one that
// does not fit waits a bounded time for room, and is then turned away.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace api {

class DecodeBudget {
public:
    // A reservation, given back when destroyed.
    class Charge {
    public:
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&&) = delete;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge();

        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class DecodeBudget;
        Charge(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}

        DecodeBudget* budget_;
        std::uint64_t bytes_;
    };

    DecodeBudget(std::uint64_t total_bytes, std::chrono::milliseconds longest_wait);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Reserves `bytes` as soon as they fit beside the charges in force, waiting at most the
    // longest wait; nothing when they did not fit by then, or never can (more than the total).
    std::optional<Charge> reserve(std::uint64_t bytes);
    // Reserves `bytes` only if they fit now, without waiting.
    std::optional<Charge> try_reserve(std::uint64_t bytes);
    // Whether `bytes` would fit now (a moment later they may not).
    bool has_room(std::uint64_t bytes) const;

    std::uint64_t total_bytes() const { return total_; }
    std::chrono::milliseconds longest_wait() const { return longest_wait_; }
    std::uint64_t charged_bytes() const;
    // Decodes waiting for room right now.
    std::size_t waiting() const;

private:
    std::optional<Charge> reserve(std::uint64_t bytes, std::chrono::milliseconds wait);
    void release(std::uint64_t bytes);

    const std::uint64_t total_;
    const std::chrono::milliseconds longest_wait_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t charged_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace api
