#pragma once
// The timers of one event loop, kept in a binary heap ordered by when each must be looked at.
//
// A timer's moment may move later without touching the heap: most timers are moved later far
// more often than they fire (every request of a kept connection moves its time-out), so a move
// later only stores the new moment, and when the old one comes the timer goes back into the
// heap for the rest. Only a move earlier reorders the heap.
//
// A timer belongs to one heap and is set, cancelled and fired on the heap's own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace web::detail {

class TimerHeap;

class Timer {
public:
    using Clock = std::chrono::steady_clock;
    // What a timer runs when its moment has come: `owner` is the one it was made with.
    using Fire = void (*)(void* owner) noexcept;

    // Throws std::bad_alloc when the heap cannot make room for one more timer.
    Timer(TimerHeap& heap, void* owner, Fire fire);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires at `when`, whatever was set before.
    void set_at(Clock::time_point when) noexcept;
    // Fires `within` from the heap's present moment (that of its loop's current turn).
    void set(Clock::duration within) noexcept;
    void cancel() noexcept;
    bool pending() const noexcept { return index_ != none; }

private:
    friend class TimerHeap;
    static constexpr std::size_t none = ~std::size_t{0};

    TimerHeap& heap_;
    void* owner_;
    Fire fire_;
    Clock::time_point due_{};  // when it fires
    Clock::time_point key_{};  // where it stands in the heap: never later than due_
    std::size_t index_ = none;
};

class TimerHeap {
public:
    using Clock = Timer::Clock;

    Clock::time_point now() const noexcept { return now_; }
    // The present moment, read once per turn of the loop.
    void set_now(Clock::time_point now) noexcept { now_ = now; }

    bool empty() const noexcept { return heap_.empty(); }
    // When the next timer must be looked at; only when not empty.
    Clock::time_point next() const noexcept { return heap_.front()->key_; }
    // Fires every timer whose moment has come by now(), and those they set that are due by
    // then too: the number fired.
    std::size_t fire_due();

private:
    friend class Timer;
    void enlist();
    void schedule(Timer& timer) noexcept;
    void remove(Timer& timer) noexcept;
    void place(std::size_t index) noexcept;
    void sift_up(std::size_t index) noexcept;
    void sift_down(std::size_t index) noexcept;

    std::vector<Timer*> heap_;  // never less room than timers, pending or not
    std::size_t timers_ = 0;
    Clock::time_point now_ = Clock::now();
};

}  // namespace web::detail
